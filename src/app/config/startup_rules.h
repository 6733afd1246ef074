#pragma once

// The rules by which start-up takes a configuration: where the log goes, the
// list of repository entries, and for each entry whether it gets its jobs and
// at which interval. The main sequence applies them as it starts; the
// configuration checker (tools/morvane-check) runs the very same functions to
// say what a start would make of a file.
//
// Pure functions over the decoded configuration; any thread. `file` only
// names the configuration file in error messages.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "log/log.h"

namespace app {

// The log destination chosen by LOG_LEVEL: "DEBUG", "INFO" or "ERROR", exactly,
// send the log to the file at that threshold; any other value (of any type)
// leaves it on standard error at DEBUG.
struct LogChoice {
  bool to_file = false;
  logging::Level threshold = logging::Level::kDebug;
};
[[nodiscard]] LogChoice log_choice(const nlohmann::json& log_level);

// The log file, relative to the working directory.
inline constexpr const char* LOG_FILE = "../backup.log";

// The range of BACKUP_INTERVAL, in minutes: one second to a leap year.
inline constexpr double kMinBackupIntervalMinutes = 1.0 / 60;
inline constexpr double kMaxBackupIntervalMinutes = 366.0 * 24 * 60;

// The log choice of a configuration. Throws ConfigError when the top level is
// not an object or LOG_LEVEL is absent.
[[nodiscard]] LogChoice configured_log_choice(const nlohmann::json& cfg, std::string_view file);

// The REPOSITORIES list. Throws ConfigError when it is absent, not a list, or
// holds an element that is not an object.
[[nodiscard]] const nlohmann::json& repository_entries(const nlohmann::json& cfg,
                                                       std::string_view file);

// What start-up makes of one repository entry.
struct EntryStart {
  std::string name;     // REPO_NAME shown as text
  std::string problem;  // why the entry gets no job (see repo_config_problem); empty when it does
  double minutes = 0;   // BACKUP_INTERVAL of an entry that gets its jobs
  [[nodiscard]] bool scheduled() const { return problem.empty(); }
};

// Validates entry number `index` (from 0) and, when it is valid, reads its
// interval. Throws ConfigError, naming the file and the entry, with the
// reason nested inside, when start-up ends at this entry: a key that
// validation looks up is absent, REPO_NAME is absent, or the interval of a
// valid entry is not a number of minutes in range.
[[nodiscard]] EntryStart entry_start(const nlohmann::json& repo, std::size_t index,
                                     std::string_view file);

// The optional ALARM_AFTER of an entry: after how many minutes without a
// backup the admin is alarmed. A whole number of minutes from 1 to
// kMaxAlarmAfterMinutes. A bad value gives `problem` (naming the entry and
// the key) and no minutes: the default alarm window then applies, and the
// entry is backed up all the same.
inline constexpr std::int64_t kMaxAlarmAfterMinutes = 366LL * 24 * 60;
struct AlarmAfter {
  std::optional<std::int64_t> minutes;
  std::string problem;
};
[[nodiscard]] AlarmAfter alarm_after(const nlohmann::json& repo);

}  // namespace app
