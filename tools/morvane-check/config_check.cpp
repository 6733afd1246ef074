#include "tools/morvane-check/config_check.h"

#include <array>
#include <exception>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/backup/backup.h"
#include "app/config/config.h"
#include "app/config/startup_rules.h"
#include "app/maintenance/policy.h"
#include "log/log.h"
#include "proc/process.h"
#include "tools/morvane-check/key_match.h"

namespace morvane_check {
namespace {

// The reason of a start-up error: the errors nested inside the outer one,
// which only names the file and the entry.
std::string reason(const std::exception& error) {
  const std::string text = logging::describe(error);
  const std::size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(end + 1);
}

void warn_unknown_keys(const nlohmann::json& object, std::span<const std::string_view> known,
                       std::string_view where, Report& report,
                       std::span<const std::string_view> other_scope, std::string_view elsewhere) {
  for (const auto& [key, value] : object.items()) {
    if (is_known(key, known)) continue;
    std::string text = fmt::format("key \"{}\" is read by no part of the program", key);
    if (is_known(key, other_scope)) {
      text += fmt::format(" here; it belongs {}", elsewhere);
    } else if (auto near = nearest_key(key, known)) {
      text += fmt::format("; did you mean \"{}\"?", *near);
    }
    report.warning(where, text);
  }
}

// A JSON value's kind in words: "a number", "null", "an object".
std::string json_kind(const nlohmann::json& value) {
  if (value.is_null()) return "null";
  const std::string name = value.type_name();
  return (name == "object" || name == "array" ? "an " : "a ") + name;
}

bool backend_is(const nlohmann::json& repo, std::string_view backend) {
  const auto it = repo.find("REPO_BACKEND");
  return it != repo.end() && it->is_string() && it->get_ref<const std::string&>() == backend;
}

// What every backup run of a scheduled entry would fail at; false when runs
// can start.
bool report_run_problems(const nlohmann::json& repo, const std::string& where, Report& report) {
  bool failed = false;
  for (const EntryKey& key : kEntryKeys) {
    if (!key.run_needs_string || (!key.backend.empty() && !backend_is(repo, key.backend))) continue;
    const auto it = repo.find(key.name);
    if (it == repo.end()) {
      report.error(where, fmt::format("every backup fails: key \"{}\" is missing", key.name));
      failed = true;
    } else if (!it->is_string()) {
      report.error(where, fmt::format("every backup fails: key \"{}\" is {}, not a string",
                                      key.name, json_kind(*it)));
      failed = true;
    }
  }
  if (failed) return true;
  // The run's own preparation, for what the keys alone do not show (paths
  // that cannot be split, a value the engine's environment cannot hold).
  try {
    (void)app::engine_environment(repo, proc::Environment{});
    (void)app::unlock_command(repo);
    (void)app::backup_command(repo);
  } catch (const std::exception& e) {
    report.error(where, fmt::format("every backup fails: {}", logging::describe(e)));
    return true;
  }
  return false;
}

// The upkeep keys that are wrong, each as its own finding: the entry keeps
// its backups, the upkeep named is not done. A key of RETENTION that is not
// one gets the nearest that is.
void report_maintenance_problems(const nlohmann::json& repo, const std::string& where,
                                 Report& report) {
  for (const std::string& problem : app::maintenance::maintenance_plan(repo).problems) {
    std::string text = problem;
    constexpr std::string_view kPrefix = "RETENTION.";
    const std::size_t colon = problem.find(": not a key of RETENTION");
    if (problem.starts_with(kPrefix) && colon != std::string::npos) {
      const std::string key = problem.substr(kPrefix.size(), colon - kPrefix.size());
      const std::size_t end = text.rfind("; no retention runs");
      if (auto near = nearest_key(key, app::kRetentionKeys); near && end != std::string::npos) {
        text.insert(end, fmt::format("; did you mean \"{}\"?", *near));
      }
    }
    report.error(where, "backups go on, but: " + text);
  }
}

constexpr std::array<std::string_view, 3> kLevels = {"DEBUG", "INFO", "ERROR"};

void report_log_choice(const nlohmann::json& cfg, const app::LogChoice& choice,
                       std::string_view file, Report& report) {
  const nlohmann::json& level = cfg.at("LOG_LEVEL");
  if (choice.to_file) {
    report.note(file, fmt::format("the log goes to {} at {}", app::LOG_FILE,
                                  logging::level_name(choice.threshold)));
    return;
  }
  if (level.is_string()) {
    const std::string& text = level.get_ref<const std::string&>();
    for (std::string_view name : kLevels) {
      if (text.size() == name.size() && key_distance(text, name) == 0) {
        report.warning(file, fmt::format("LOG_LEVEL \"{}\" keeps the log on standard error at "
                                         "DEBUG: only \"{}\", in capitals, sends it to {}",
                                         text, name, app::LOG_FILE));
        return;
      }
    }
  }
  report.note(file, fmt::format("the log stays on standard error at DEBUG (LOG_LEVEL is not "
                                "\"DEBUG\", \"INFO\" or \"ERROR\")"));
}

}  // namespace

std::string entry_label(const nlohmann::json& repo, std::size_t index) {
  std::string label = fmt::format("entry {}", index + 1);
  if (repo.is_object()) {
    if (auto it = repo.find("REPO_NAME"); it != repo.end()) {
      label += fmt::format(" (\"{}\")", app::as_text(*it));
    }
  }
  return label;
}

ConfigOutcome check_config(const nlohmann::json& cfg, std::string_view file, Report& report) {
  ConfigOutcome outcome;
  if (cfg.is_object()) {
    warn_unknown_keys(cfg, kTopLevelKeys, file, report, entry_key_names(),
                      "in an entry of REPOSITORIES");
  }
  app::LogChoice choice;
  try {
    choice = app::configured_log_choice(cfg, file);
  } catch (const app::ConfigError& e) {
    report.error("", fmt::format("start-up fails: {}", e.what()));
    outcome.startup_fails = true;
    return outcome;
  }
  outcome.log_to_file = choice.to_file;
  report_log_choice(cfg, choice, file, report);

  const nlohmann::json* repos = nullptr;
  try {
    repos = &app::repository_entries(cfg, file);
  } catch (const app::ConfigError& e) {
    report.error("", fmt::format("start-up fails: {}", e.what()));
    outcome.startup_fails = true;
    return outcome;
  }
  outcome.entries = repos->size();
  for (std::size_t i = 0; i < repos->size(); ++i) {
    const nlohmann::json& repo = (*repos)[i];
    const std::string where = entry_label(repo, i);
    app::EntryStart start;
    bool fatal = false;
    try {
      start = app::entry_start(repo, i, file);
    } catch (const app::ConfigError& e) {
      report.error(where, fmt::format("start-up ends here: {}", reason(e)));
      outcome.startup_fails = true;
      fatal = true;
    }
    if (!fatal) {
      if (start.scheduled()) {
        report.note(where,
                    fmt::format("gets its jobs: a backup every {:g} minutes", start.minutes));
      } else {
        report.error(where, fmt::format("gets no job: {}", start.problem));
      }
    }
    warn_unknown_keys(repo, entry_key_names(), where, report, kTopLevelKeys, "at the top level");
    if (!fatal && start.scheduled()) report_maintenance_problems(repo, where, report);
    // The program backs such an entry up all the same, but its alarm does
    // not come when the admin expects it: not usable as it stands.
    bool bad_alarm = false;
    if (auto alarm = repo.find("ALARM_AFTER");
        alarm != repo.end() && !app::alarm_after(repo).problem.empty()) {
      bad_alarm = true;
      report.error(where, fmt::format("ALARM_AFTER is {}, not a whole number of minutes from 1 "
                                      "to {}; the program alarms after the default window "
                                      "(three backup intervals, at least 24 hours) instead",
                                      app::as_text(*alarm), app::kMaxAlarmAfterMinutes));
    }
    if (!fatal && start.scheduled() && !report_run_problems(repo, where, report) && !bad_alarm) {
      outcome.usable.push_back(i);
    }
  }
  return outcome;
}

}  // namespace morvane_check
