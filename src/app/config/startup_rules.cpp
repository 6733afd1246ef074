#include "app/config/startup_rules.h"

#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "app/config/config.h"

namespace app {
namespace {

// Names the entry around an error of validation or of its interval.
[[noreturn]] void rethrow_for_entry(std::size_t index, const nlohmann::json& repo,
                                    std::string_view file) {
  std::string which = fmt::format("entry {}", index + 1);
  if (auto it = repo.find("REPO_NAME"); it != repo.end()) {
    which += fmt::format(" (\"{}\")", as_text(*it));
  }
  std::throw_with_nested(ConfigError(fmt::format("{}: repository {} cannot be used", file, which)));
}

double backup_interval(const nlohmann::json& repo) {
  const nlohmann::json& value = repo.at("BACKUP_INTERVAL");
  if (!value.is_number()) throw ConfigError("\"BACKUP_INTERVAL\" is not a number");
  double minutes = value.get<double>();
  if (!std::isfinite(minutes) || minutes <= 0) {
    throw ConfigError("\"BACKUP_INTERVAL\" must be a number of minutes above zero");
  }
  if (minutes < kMinBackupIntervalMinutes || minutes > kMaxBackupIntervalMinutes) {
    throw ConfigError(fmt::format(
        "\"BACKUP_INTERVAL\" must lie between one second ({:g} minutes) and {} days ({} "
        "minutes)",
        kMinBackupIntervalMinutes, kMaxBackupIntervalMinutes / (24 * 60),
        kMaxBackupIntervalMinutes));
  }
  return minutes;
}

}  // namespace

LogChoice log_choice(const nlohmann::json& log_level) {
  if (log_level == "DEBUG") return {true, logging::Level::kDebug};
  if (log_level == "INFO") return {true, logging::Level::kInfo};
  if (log_level == "ERROR") return {true, logging::Level::kError};
  return {};
}

LogChoice configured_log_choice(const nlohmann::json& cfg, std::string_view file) {
  if (!cfg.is_object()) {
    throw ConfigError(fmt::format("{}: the top level is not a JSON object", file));
  }
  auto it = cfg.find("LOG_LEVEL");
  if (it == cfg.end()) throw ConfigError(fmt::format("{}: key \"LOG_LEVEL\" is missing", file));
  return log_choice(*it);
}

const nlohmann::json& repository_entries(const nlohmann::json& cfg, std::string_view file) {
  auto it = cfg.find("REPOSITORIES");
  if (it == cfg.end()) throw ConfigError(fmt::format("{}: key \"REPOSITORIES\" is missing", file));
  if (!it->is_array()) throw ConfigError(fmt::format("{}: \"REPOSITORIES\" is not a list", file));
  for (std::size_t i = 0; i < it->size(); ++i) {
    if (!(*it)[i].is_object()) {
      throw ConfigError(
          fmt::format("{}: entry {} of \"REPOSITORIES\" is not a JSON object", file, i + 1));
    }
  }
  return *it;
}

EntryStart entry_start(const nlohmann::json& repo, std::size_t index, std::string_view file) {
  EntryStart start;
  try {
    start.problem = repo_config_problem(repo);
    start.name = repo_name(repo);
    if (start.problem.empty()) start.minutes = backup_interval(repo);
  } catch (const ConfigError&) {
    rethrow_for_entry(index, repo, file);
  }
  return start;
}

AlarmAfter alarm_after(const nlohmann::json& repo) {
  AlarmAfter result;
  auto it = repo.find("ALARM_AFTER");
  if (it == repo.end()) return result;
  const bool whole = it->is_number_integer() ||
                     (it->is_number_float() && std::trunc(it->get<double>()) == it->get<double>());
  const double value = it->is_number() ? it->get<double>() : 0;
  if (!whole || value < 1 || value > static_cast<double>(kMaxAlarmAfterMinutes)) {
    result.problem = fmt::format(
        "Repo {}: ALARM_AFTER ist {}, keine ganze Zahl von Minuten zwischen 1 und {}; es gilt "
        "die Voreinstellung (drei Backup-Intervalle, mindestens 24 Stunden)",
        repo_name(repo), as_text(*it), kMaxAlarmAfterMinutes);
    return result;
  }
  result.minutes = static_cast<std::int64_t>(value);
  return result;
}

}  // namespace app
