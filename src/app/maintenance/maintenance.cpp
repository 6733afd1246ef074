#include "app/maintenance/maintenance.h"

#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "app/backup/backup.h"
#include "app/backup/engine_line.h"
#include "app/config/config.h"
#include "json/bounded_json.h"
#include "log/log.h"
#include "proc/lines.h"
#include "proc/process.h"

namespace app::maintenance {
namespace {

const logging::Logger kAppLog("app");

// Bounds on what is kept of the engine's output.
constexpr std::size_t kErrorLines = 40;
constexpr std::size_t kErrorBytes = 16 * 1024;
constexpr std::size_t kMaxWords = 2000;

std::string join(const std::vector<std::string>& words, std::size_t from = 0) {
  std::string text;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!text.empty()) text += ' ';
    text += words[i];
  }
  return text;
}

// The engine started supervised with the entry's environment; standard
// output read line by line into `on_line`, the tail of standard error kept.
struct EngineExit {
  int status = 0;
  std::string error_output;
};

template <typename OnLine>
EngineExit run_engine(const nlohmann::json& repo, std::vector<std::string> argv, OnLine on_line) {
  proc::Options options;
  options.argv = std::move(argv);
  options.env = engine_environment(repo, proc::Environment::current());
  options.out = proc::Stdio::kPipe;
  options.err = proc::Stdio::kPipe;
  // Its own group, reached by the program's bounded end like a backup.
  options.supervised = true;
  proc::Process engine = proc::Process::spawn(options);
  proc::TailDrain error_tail(engine.err(), kErrorLines, kErrorBytes);
  {
    proc::LineReader lines(engine.out(), kMaxEngineLine);
    std::string line;
    bool truncated = false;
    while (lines.next(line, truncated)) {
      if (!truncated) on_line(line);
    }
    engine.out().close();
  }
  EngineExit exit;
  exit.error_output = error_tail.finish();
  exit.status = engine.wait();
  return exit;
}

std::string failure_message(std::string_view what, const std::string& name, int status) {
  std::string message =
      fmt::format("{} von Repo {} fehlgeschlagen (Exit-Status {})", what, name, status);
  if (const std::string_view reason = exit_status_reason(status); !reason.empty()) {
    message += fmt::format(": {}", reason);
  }
  return message;
}

std::string failure_details(const nlohmann::json& repo, const std::string& words) {
  std::string details;
  auto url = repo.find("REPO_URL");
  if (url != repo.end() && url->is_string()) {
    details = "Repository: " + repository_for_log(url->get_ref<const std::string&>()) + "\n";
  }
  details +=
      words.empty() ? std::string("(keine Fehlerausgabe)") : "Fehlerausgabe der Engine:\n" + words;
  return details;
}

void log_failure(RunResult& result, std::string_view what, const nlohmann::json& repo,
                 const std::string& name) {
  result.message = failure_message(what, name, result.exit_status.value_or(-1));
  kAppLog.error(result.message, failure_details(repo, result.error));
}

// A run that could not start the engine or read its answer.
void log_error(RunResult& result, std::string_view what, const nlohmann::json& repo,
               const std::string& name, const std::exception& error) {
  result.ok = false;
  result.error = logging::mask_secrets(logging::describe(error), engine_secrets(repo));
  result.message = fmt::format("{} von Repo {} fehlgeschlagen", what, name);
  kAppLog.error(result.message, failure_details(repo, result.error));
}

std::string name_of(const nlohmann::json& repo) {
  try {
    return repo_name(repo);
  } catch (const std::exception&) {
    return "?";
  }
}

}  // namespace

bool is_due(std::optional<Time> last, double interval_minutes, Time now) {
  if (!last) return true;
  const auto interval = std::chrono::duration<double, std::ratio<60>>(interval_minutes);
  return now - *last >= interval;
}

ForgetCount parse_forget_output(std::string_view json) {
  nlohmann::json groups;
  try {
    groups = bounded_json::parse(json, 16);
  } catch (const std::exception& e) {
    throw std::invalid_argument(
        fmt::format("the engine's forget output is not JSON: {}", e.what()));
  }
  if (!groups.is_array()) throw std::invalid_argument("the engine's forget output is no list");
  ForgetCount count;
  auto take = [](const nlohmann::json& group, const char* key, std::size_t& n,
                 std::vector<std::string>& ids) {
    auto it = group.find(key);
    if (it == group.end() || it->is_null()) return;
    if (!it->is_array()) {
      throw std::invalid_argument(
          fmt::format("the engine's forget output: \"{}\" is no list", key));
    }
    for (const nlohmann::json& snapshot : *it) {
      ++n;
      if (snapshot.is_object()) {
        auto id = snapshot.find("short_id");
        if (id != snapshot.end() && id->is_string()) ids.push_back(id->get<std::string>());
      }
    }
  };
  for (const nlohmann::json& group : groups) {
    if (!group.is_object())
      throw std::invalid_argument("the engine's forget output: a group is no object");
    take(group, "remove", count.removed, count.removed_ids);
    take(group, "keep", count.kept, count.kept_ids);
  }
  return count;
}

std::optional<std::string> prune_freed(std::string_view line) {
  constexpr std::string_view kLabel = "total prune:";
  const std::size_t at = line.find(kLabel);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t slash = line.find('/', at + kLabel.size());
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view size = line.substr(slash + 1);
  while (!size.empty() && (size.front() == ' ' || size.front() == '\t')) size.remove_prefix(1);
  while (!size.empty() && (size.back() == ' ' || size.back() == '\r' || size.back() == '\n')) {
    size.remove_suffix(1);
  }
  if (size.empty()) return std::nullopt;
  return std::string(size);
}

std::string engine_words(std::string_view error_output, const std::vector<std::string>& secrets) {
  std::string text;
  std::size_t start = 0;
  auto add = [&](std::string_view piece) {
    std::size_t from = 0;
    while (from <= piece.size()) {
      std::size_t end = piece.find('\n', from);
      if (end == std::string_view::npos) end = piece.size();
      std::string_view line = piece.substr(from, end - from);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
      if (!line.empty()) {
        if (!text.empty()) text += '\n';
        text += logging::escape_controls(line);
      }
      from = end + 1;
    }
  };
  while (start < error_output.size()) {
    std::size_t end = error_output.find('\n', start);
    if (end == std::string_view::npos) end = error_output.size();
    const std::string_view line = error_output.substr(start, end - start);
    start = end + 1;
    const EngineLine decoded = decode_engine_line(line);
    if (decoded.kind == EngineLine::Kind::kRecord) {
      auto message = decoded.record.find("message");
      if (message != decoded.record.end() && message->is_string()) {
        add(message->get_ref<const std::string&>());
        continue;
      }
    }
    add(line);
  }
  text = logging::mask_secrets(std::move(text), secrets);
  if (text.size() > kMaxWords) text = text.substr(0, kMaxWords) + "…";
  return text;
}

RunResult run_retention(const nlohmann::json& repo, const Retention& retention) {
  RunResult result{Kind::kRetention};
  result.due = true;
  const std::string name = name_of(repo);
  constexpr std::string_view kWhat = "Aufräumen";
  try {
    std::vector<std::string> argv = forget_command(repo, retention);
    kAppLog.info(fmt::format("Aufräumen von Repo {} beginnt (forget --prune {})", name,
                             join(retention.options)));
    std::optional<ForgetCount> count;
    std::string parse_problem;
    result.ran = true;
    const EngineExit exit = run_engine(repo, std::move(argv), [&](const std::string& line) {
      if (!count && parse_problem.empty() && !line.empty() && line.front() == '[') {
        try {
          count = parse_forget_output(line);
        } catch (const std::invalid_argument& e) {
          parse_problem = e.what();
        }
      } else if (auto freed = prune_freed(line)) {
        result.freed = *freed;
      }
    });
    result.exit_status = exit.status;
    if (exit.status != 0) {
      result.error = engine_words(exit.error_output, engine_secrets(repo));
      log_failure(result, kWhat, repo, name);
      return result;
    }
    if (!count) {
      result.error = parse_problem.empty() ? "the engine's forget output holds no list of groups"
                                           : parse_problem;
      log_failure(result, kWhat, repo, name);
      return result;
    }
    result.ok = true;
    result.removed = count->removed;
    result.kept = count->kept;
    result.message =
        fmt::format("Aufräumen von Repo {} beendet: {} Snapshots entfernt, {} behalten, {}", name,
                    result.removed, result.kept,
                    result.freed.empty() ? std::string("kein Speicher freigegeben")
                                         : result.freed + " freigegeben");
    kAppLog.info(result.message, count->removed_ids.empty()
                                     ? std::string()
                                     : "Entfernt: " + join(count->removed_ids));
  } catch (const std::exception& e) {
    log_error(result, kWhat, repo, name, e);
  }
  return result;
}

RunResult run_check(const nlohmann::json& repo, const Check& check) {
  RunResult result{Kind::kCheck};
  result.due = true;
  const std::string name = name_of(repo);
  constexpr std::string_view kWhat = "Prüfung";
  try {
    std::vector<std::string> argv = check_command(repo, check);
    kAppLog.info(fmt::format(
        "Prüfung von Repo {} beginnt (check{})", name,
        check.read_data_subset ? " --read-data-subset " + *check.read_data_subset : std::string()));
    result.ran = true;
    std::optional<std::size_t> errors;
    const EngineExit exit = run_engine(repo, std::move(argv), [&](const std::string& line) {
      const EngineLine decoded = decode_engine_line(line);
      if (decoded.kind != EngineLine::Kind::kRecord) return;
      auto type = decoded.record.find("message_type");
      auto count = decoded.record.find("num_errors");
      if (type != decoded.record.end() && *type == "summary" && count != decoded.record.end() &&
          count->is_number_unsigned()) {
        errors = count->get<std::size_t>();
      }
    });
    result.exit_status = exit.status;
    result.errors = errors.value_or(0);
    if (exit.status != 0 || result.errors != 0) {
      result.error = engine_words(exit.error_output, engine_secrets(repo));
      log_failure(result, kWhat, repo, name);
      return result;
    }
    result.ok = true;
    result.data_read = check.read_data_subset.value_or("");
    result.message =
        fmt::format("Prüfung von Repo {} bestanden: keine Fehler gefunden{}", name,
                    result.data_read.empty() ? std::string(" (Struktur, ohne Daten zu lesen)")
                                             : " (Daten gelesen: " + result.data_read + ")");
    kAppLog.info(result.message);
  } catch (const std::exception& e) {
    log_error(result, kWhat, repo, name, e);
  }
  return result;
}

MaintenanceOutcome after_backup(const nlohmann::json& repo, const MaintenanceTimes& last,
                                Time now) {
  MaintenanceOutcome outcome;
  outcome.times = last;
  const MaintenancePlan plan = maintenance_plan(repo);
  if (plan.retention && is_due(last.retention, plan.retention->interval_minutes, now)) {
    outcome.retention = run_retention(repo, *plan.retention);
    if (outcome.retention.ok) outcome.times.retention = now;
  }
  if (plan.check && is_due(last.check, plan.check->interval_minutes, now)) {
    outcome.check = run_check(repo, *plan.check);
    if (outcome.check.ok) outcome.times.check = now;
  }
  return outcome;
}

bool log_plan_problems(const nlohmann::json& repo) {
  const MaintenancePlan plan = maintenance_plan(repo);
  if (plan.problems.empty()) return false;
  std::string details;
  for (const std::string& problem : plan.problems) {
    if (!details.empty()) details += '\n';
    details += problem;
  }
  kAppLog.error(fmt::format("Repo {}: Wartungseinstellungen fehlerhaft; die Backups laufen "
                            "weiter, die genannte Wartung unterbleibt bis zur Korrektur.",
                            name_of(repo)),
                details);
  return true;
}

}  // namespace app::maintenance
