#pragma once

// The upkeep runs of one repository entry: retention (the engine's "forget
// --prune" with the entry's policy) and integrity checks ("check"), each when
// its interval is due, inside the entry's own job right after a backup that
// succeeded, so that they never overlap that entry's backup.
//
// Each run starts the engine supervised, with the entry's environment exactly
// as the backup gets it (secrets only there, never on the command line), logs
// a start record and a result record under the logger "app", and gives a
// result that says whether it was due, ran and succeeded, with the engine's
// words on failure. A run never throws: what goes wrong is its failure.
//
// Threads: the runs of one entry one after the other on its job's thread;
// runs of different entries may go on at the same time.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/maintenance/policy.h"

namespace app::maintenance {

// Whole seconds of UTC, as the state file keeps them.
using Time = std::chrono::sys_seconds;

enum class Kind { kRetention, kCheck };

struct RunResult {
  explicit RunResult(Kind run_kind = Kind::kRetention) : kind(run_kind) {}

  Kind kind;
  bool due = false;  // asked for, and its interval had passed (or it never ran)
  bool ran = false;  // the engine was started
  bool ok = false;   // the engine did its work: snapshots forgotten, or no error found
  std::optional<int> exit_status;
  std::string message;  // the result record's message
  std::string error;    // on failure: the engine's words, escaped, secrets masked
  // Retention: snapshots removed and kept over every group, and the space the
  // prune freed as the engine wrote it ("1.089 KiB"; empty when it freed none).
  std::size_t removed = 0;
  std::size_t kept = 0;
  std::string freed;
  // Check: the engine's number of errors, and the data read ("5%"; empty: none).
  std::size_t errors = 0;
  std::string data_read;

  [[nodiscard]] bool failed() const { return ran && !ok; }
};

// When each upkeep last succeeded; none: never (as far as known).
struct MaintenanceTimes {
  std::optional<Time> retention;
  std::optional<Time> check;
};

struct MaintenanceOutcome {
  RunResult retention{Kind::kRetention};
  RunResult check{Kind::kCheck};
  MaintenanceTimes times;  // `last` with the runs that succeeded at `now`
};

// True when an upkeep that last succeeded at `last` is due at `now`.
[[nodiscard]] bool is_due(std::optional<Time> last, double interval_minutes, Time now);

// What a forget run's JSON output (a list of groups with "keep" and
// "remove") says. Throws std::invalid_argument when it is not that list.
struct ForgetCount {
  std::size_t removed = 0;
  std::size_t kept = 0;
  std::vector<std::string> removed_ids;  // short ids, in the engine's order
  std::vector<std::string> kept_ids;
};
[[nodiscard]] ForgetCount parse_forget_output(std::string_view json);

// The size after "total prune:" in one of prune's lines ("total prune:   6
// blobs / 1.089 KiB" gives "1.089 KiB"); none for other lines.
[[nodiscard]] std::optional<std::string> prune_freed(std::string_view line);

// The engine's error output for a record: the message of each JSON record
// ("error", "exit_error"), other lines as they are; blank lines dropped,
// control characters escaped, secrets masked.
[[nodiscard]] std::string engine_words(std::string_view error_output,
                                       const std::vector<std::string>& secrets);

// One retention run and one integrity check, logged. Never throw.
[[nodiscard]] RunResult run_retention(const nlohmann::json& repo, const Retention& retention);
[[nodiscard]] RunResult run_check(const nlohmann::json& repo, const Check& check);

// After a backup of `repo` that succeeded: retention, then the check, each
// when the entry asks for it and it is due at `now`.
[[nodiscard]] MaintenanceOutcome after_backup(const nlohmann::json& repo,
                                              const MaintenanceTimes& last, Time now);

// At start, for an entry that gets its backup job: one ERROR record naming
// every wrong upkeep key and why, when there is one. True when it logged.
bool log_plan_problems(const nlohmann::json& repo);

}  // namespace app::maintenance
