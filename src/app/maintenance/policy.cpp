#include "app/maintenance/policy.h"

#include <charconv>

#include <fmt/format.h>

#include "app/backup/backup.h"
#include "app/config/config.h"
#include "app/config/keys.h"

namespace app::maintenance {
namespace {

constexpr bool same_keys() {
  for (std::size_t i = 0; i < kRetentionOptions.size(); ++i) {
    if (kRetentionOptions[i].name != app::kRetentionKeys[i]) return false;
  }
  return kRetentionOptions.size() == app::kRetentionKeys.size();
}
static_assert(same_keys(), "the RETENTION keys of the catalogue and their options differ");

std::string key_list() {
  std::string list;
  for (const RetentionKey& key : kRetentionOptions) {
    if (!list.empty()) list += ", ";
    list += key.name;
  }
  return list;
}

// A value in a problem line: its JSON text, cut short.
std::string shown(const nlohmann::json& value) {
  constexpr std::size_t kMaxShown = 40;
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > kMaxShown) text = text.substr(0, kMaxShown) + "…";
  return text;
}

// A number of minutes of 1 or more (fractions allowed, as BACKUP_INTERVAL).
std::optional<double> minutes(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  if (!(number > 0)) return std::nullopt;
  return number;
}

std::string unsigned_text(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() > 0) {
    return std::to_string(value.get<std::int64_t>());
  }
  return {};
}

// The policy's options, or a problem.
std::optional<std::vector<std::string>> retention_options(const nlohmann::json& policy,
                                                          std::vector<std::string>& problems) {
  constexpr std::string_view kOff = "no retention runs";
  if (!policy.is_object()) {
    problems.push_back(
        fmt::format("RETENTION: {} is not an object of {}; {}", shown(policy), key_list(), kOff));
    return std::nullopt;
  }
  bool wrong = false;
  for (const auto& [key, value] : policy.items()) {
    bool known = false;
    for (const RetentionKey& k : kRetentionOptions) known = known || k.name == key;
    if (!known) {
      problems.push_back(
          fmt::format("RETENTION.{}: not a key of RETENTION ({}); {}", key, key_list(), kOff));
      wrong = true;
    }
  }
  std::vector<std::string> options;
  for (const RetentionKey& key : kRetentionOptions) {
    auto it = policy.find(key.name);
    if (it == policy.end()) continue;
    std::string text;
    if (key.name == "KEEP_WITHIN") {
      if (it->is_string() && is_engine_duration(it->get_ref<const std::string&>())) {
        text = it->get<std::string>();
        // "0d" and the like keep nothing by time.
        if (text.find_first_not_of("0ymdh") == std::string::npos) text.clear();
      }
      if (text.empty()) {
        problems.push_back(fmt::format(
            "RETENTION.KEEP_WITHIN: {} is not a duration such as \"30d\" or \"1y6m\" (digits "
            "followed by y, m, d or h, not all zero); {}",
            shown(*it), kOff));
        wrong = true;
        continue;
      }
    } else {
      text = unsigned_text(*it);
      if (text.empty()) {
        problems.push_back(fmt::format("RETENTION.{}: {} is not a whole number of 1 or more; {}",
                                       key.name, shown(*it), kOff));
        wrong = true;
        continue;
      }
    }
    options.emplace_back(key.option);
    options.push_back(std::move(text));
  }
  if (wrong) return std::nullopt;
  if (options.empty()) {
    problems.push_back(fmt::format(
        "RETENTION: the policy keeps nothing (give at least one of {}); {}", key_list(), kOff));
    return std::nullopt;
  }
  return options;
}

std::string repository(const nlohmann::json& repo) {
  auto it = repo.find("REPO_URL");
  if (it == repo.end() || !it->is_string()) {
    throw BackupError(fmt::format("repository \"{}\": key \"REPO_URL\" is missing or not a string",
                                  repo_name(repo)));
  }
  return it->get<std::string>();
}

std::vector<std::string> engine_start(const nlohmann::json& repo, Platform platform) {
  auto binary = restic_binary(platform);
  if (!binary) throw BackupError("no backup engine is defined for this platform");
  return {*binary, "-r", repository(repo)};
}

}  // namespace

namespace {

// The number of ASCII digits at the front of `text`.
std::size_t leading_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return n;
}

bool all_digits(std::string_view text) {
  return !text.empty() && leading_digits(text) == text.size();
}

}  // namespace

bool is_engine_duration(std::string_view text) {
  // One or more of: digits, then one of the units y, m, d, h.
  if (text.empty() || text.size() > 64) return false;
  while (!text.empty()) {
    const std::size_t n = leading_digits(text);
    if (n == 0 || n == text.size() ||
        std::string_view("ymdh").find(text[n]) == std::string_view::npos) {
      return false;
    }
    text.remove_prefix(n + 1);
  }
  return true;
}

bool is_read_data_subset(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  // "n/t": the n-th of t parts.
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    const std::string_view a = text.substr(0, slash), b = text.substr(slash + 1);
    unsigned long n = 0, t = 0;
    if (!all_digits(a) || !all_digits(b)) return false;
    if (std::from_chars(a.data(), a.data() + a.size(), n).ec != std::errc()) return false;
    if (std::from_chars(b.data(), b.data() + b.size(), t).ec != std::errc()) return false;
    return n >= 1 && n <= t;
  }
  // "p%" or "p.q%": a share of the data.
  if (text.back() == '%') {
    const std::string_view number = text.substr(0, text.size() - 1);
    const std::size_t whole = leading_digits(number);
    if (whole == 0) return false;
    if (whole != number.size() && (number[whole] != '.' || !all_digits(number.substr(whole + 1)))) {
      return false;
    }
    const double percent = std::stod(std::string(number));
    return percent > 0 && percent <= 100;
  }
  // "nK", "nM", "nG", "nT": an amount of data, not zero.
  const std::string_view amount = text.substr(0, text.size() - 1);
  return all_digits(amount) &&
         std::string_view("KMGTkmgt").find(text.back()) != std::string_view::npos &&
         amount.find_first_not_of('0') != std::string_view::npos;
}

MaintenancePlan maintenance_plan(const nlohmann::json& repo) {
  MaintenancePlan plan;
  if (!repo.is_object()) return plan;

  if (auto policy = repo.find("RETENTION"); policy != repo.end()) {
    std::optional<std::vector<std::string>> options = retention_options(*policy, plan.problems);
    std::optional<double> interval = kDefaultPruneInterval;
    if (auto it = repo.find("PRUNE_INTERVAL"); it != repo.end()) {
      interval = minutes(*it);
      if (!interval) {
        plan.problems.push_back(
            fmt::format("PRUNE_INTERVAL: {} is not a number of minutes above 0; no retention runs",
                        shown(*it)));
      }
    }
    if (options && interval) plan.retention = Retention{std::move(*options), *interval};
  } else if (repo.contains("PRUNE_INTERVAL")) {
    plan.problems.push_back(
        "PRUNE_INTERVAL: given without RETENTION, which says what to keep; no retention runs");
  }

  if (auto it = repo.find("CHECK_INTERVAL"); it != repo.end()) {
    std::optional<double> interval = minutes(*it);
    if (!interval) {
      plan.problems.push_back(
          fmt::format("CHECK_INTERVAL: {} is not a number of minutes above 0; no integrity checks",
                      shown(*it)));
    }
    std::optional<std::string> subset;
    bool subset_ok = true;
    if (auto s = repo.find("CHECK_READ_DATA_SUBSET"); s != repo.end()) {
      if (s->is_string() && is_read_data_subset(s->get_ref<const std::string&>())) {
        subset = s->get<std::string>();
      } else {
        subset_ok = false;
        plan.problems.push_back(fmt::format(
            "CHECK_READ_DATA_SUBSET: {} is not a subset such as \"5%\", \"1/10\" or \"500M\"; "
            "no integrity checks",
            shown(*s)));
      }
    }
    if (interval && subset_ok) plan.check = Check{*interval, std::move(subset)};
  } else if (repo.contains("CHECK_READ_DATA_SUBSET")) {
    plan.problems.push_back(
        "CHECK_READ_DATA_SUBSET: given without CHECK_INTERVAL, which says how often to check; "
        "no integrity checks");
  }
  return plan;
}

std::vector<std::string> forget_command(const nlohmann::json& repo, const Retention& retention,
                                        Platform platform) {
  std::vector<std::string> argv = engine_start(repo, platform);
  argv.insert(argv.end(), {"forget", "--prune", "--json"});
  argv.insert(argv.end(), retention.options.begin(), retention.options.end());
  return argv;
}

std::vector<std::string> forget_dry_run_command(const nlohmann::json& repo,
                                                const Retention& retention, Platform platform) {
  std::vector<std::string> argv = engine_start(repo, platform);
  argv.insert(argv.end(), {"forget", "--dry-run", "--json"});
  argv.insert(argv.end(), retention.options.begin(), retention.options.end());
  return argv;
}

std::vector<std::string> check_command(const nlohmann::json& repo, const Check& check,
                                       Platform platform) {
  std::vector<std::string> argv = engine_start(repo, platform);
  argv.insert(argv.end(), {"check", "--json"});
  if (check.read_data_subset) {
    argv.push_back("--read-data-subset");
    argv.push_back(*check.read_data_subset);
  }
  return argv;
}

}  // namespace app::maintenance
