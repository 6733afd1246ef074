#pragma once

// One backup run of one repository entry: unlock, then backup with JSON
// output, following the engine's records line by line as they arrive.
//
// Runs of different entries may go on at the same time on the scheduler's
// worker threads. A run reads only its entry and the process environment; it
// gives each engine process an environment block of its own.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/backup/engine_line.h"
#include "app/config/platform.h"
#include "proc/process.h"

namespace app {

// A run that cannot go on: a value of the entry that the engine needs is
// absent or of the wrong type, or the engine wrote something that is not a
// record. The message names the entry and the key, never a value.
class BackupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The engine's path relative to the working directory; none on a platform
// without an engine.
[[nodiscard]] std::optional<std::string> restic_binary(Platform platform = running_platform());

// The environment block of both engine commands of a run: `base` plus
// RESTIC_PASSWORD and RESTIC_PACK_SIZE, the two AWS keys for "S3", and for
// "REST" the user and password under the engine's REST variables.
[[nodiscard]] proc::Environment engine_environment(const nlohmann::json& repo,
                                                   proc::Environment base);

[[nodiscard]] std::vector<std::string> unlock_command(const nlohmann::json& repo,
                                                      Platform platform = running_platform());
[[nodiscard]] std::vector<std::string> backup_command(const nlohmann::json& repo,
                                                      Platform platform = running_platform());

// Longest engine output line that is decoded; longer lines are reported and
// skipped.
inline constexpr std::size_t kMaxEngineLine = 16 * 1024 * 1024;

// Most summary records of one run that wait for the engine's exit status;
// further ones are logged but not mailed.
inline constexpr std::size_t kMaxPendingReports = 64;

// The entry's secret values that the engine receives (RESTIC_PASSWORD, the
// AWS keys, the REST login), those that are strings, for masking text the
// engine writes.
[[nodiscard]] std::vector<std::string> engine_secrets(const nlohmann::json& repo);

// Words for an exit status of the engine that says why it made no snapshot
// (restic 0.17 and later): 10 the repository does not exist, 11 it is locked,
// 12 the password is wrong, 130 interrupted. Empty for any other status,
// those of older engines included, which exit with 1 for all of these.
[[nodiscard]] std::string_view exit_status_reason(int status);

// True for an exit status of the unlock command after which the backup
// command cannot get further: the repository does not exist (10) or the
// password does not open it (12). The run then stops after the unlock.
[[nodiscard]] bool unlock_rules_out_backup(int status);

// REPO_URL as the log shows it: a password in the user part of an address
// ("rest:https://user:pw@host/") is replaced by "***", the way the engine
// shows it.
[[nodiscard]] std::string repository_for_log(std::string_view url);

// The error record of a run that ended without a summary record.
struct NoSummaryRecord {
  std::string message;  // "Backup von Repo <name> ohne Zusammenfassung beendet (Exit-Status N)",
                        // followed by ": <reason>" for a status that names one
  std::string details;  // the repository, then the engine's error output, secrets masked
};

// The record for `status` and the engine's last words on standard error.
// The engine's exit_error records ({"message_type":"exit_error",...}) are
// shown as their message; other lines as they are.
[[nodiscard]] NoSummaryRecord no_summary_record(const nlohmann::json& repo, int status,
                                                std::string_view error_output,
                                                const std::vector<std::string>& secrets);

// Most engine warnings of one run that are logged one by one; the rest are
// counted in one further record.
inline constexpr std::size_t kMaxLoggedWarnings = 20;

// A warning of the engine on standard error during a backup, as shown in the
// log: an "error" record ({"message_type":"error","error":{"message":...}})
// as its message, any other text line as it is. None for an empty line and
// for the engine's exit_error record, which says how the run ends rather than
// what went wrong on the way.
[[nodiscard]] std::optional<std::string> engine_warning(std::string_view line);

// What one run produced. A backup succeeded when a summary record came and
// the engine exited with 0, or with 3 (a snapshot without some files that
// could not be read).
struct BackupResult {
  bool summary = false;            // a summary record came
  std::optional<int> exit_status;  // of the backup command, or of an unlock that ruled it out
  std::string reason;   // why no snapshot came, as logged (the no_summary_record message)
  std::string details;  // the engine's last words as logged (secrets masked), with the reason
  // From the last summary record.
  std::string snapshot_id;
  std::uint64_t files_new = 0;
  std::uint64_t files_changed = 0;
  std::uint64_t data_added = 0;
  double total_duration = 0;
  int warnings = 0;  // engine warnings on standard error

  [[nodiscard]] bool succeeded() const {
    return summary && exit_status && (*exit_status == 0 || *exit_status == 3);
  }
  // A snapshot, but not of everything: exit status 3 or warnings.
  [[nodiscard]] bool partial() const { return succeeded() && (*exit_status == 3 || warnings > 0); }
};

// One run. Prints "Job: " and the entry's name, the engine's records when
// `print_progress` is set, logs each summary record and hands it to the
// report mail; a backup without summary, and an unlock that rules the backup
// out (no backup command then), log one no_summary_record. Engine warnings
// of a run with a summary are logged as WARNING records under "app" naming
// the entry (escaped, secrets masked, at most kMaxLoggedWarnings and a count
// of the rest). Throws on every failure but an output line that is not JSON.
[[nodiscard]] BackupResult backup(const nlohmann::json& repo, bool print_progress = true);

}  // namespace app
