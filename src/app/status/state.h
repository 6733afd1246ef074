#pragma once

// What happened to each repository entry, kept across restarts in the state
// file ("state.json" beside the configuration): the last attempt, the last
// success and the last failure, failures in a row, the entry's alarm window
// and which warning mails went out. The status command, the metrics and the
// alarms read it; the backup job writes it after each run.
//
// Pure values and functions: no I/O, no clock (the time is always passed
// in). Any thread, one object per thread or under the owner's lock. The file
// holds no secret: an entry is known by its name and its repository address
// as the log shows it (a password in the address masked).

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace app::status {

// Times in the state file: whole seconds of UTC.
using Time = std::chrono::sys_seconds;

// The kind of run whose failure is recorded, for the log and the mails.
enum class RunKind { kBackup, kRetention, kCheck };

// How a run ended: a snapshot and nothing to say; a snapshot but some files
// could not be read (exit status 3) or the engine warned; no snapshot.
enum class Outcome { kSuccess, kPartial, kFailure };

struct Attempt {
  Time start;
  std::optional<Time> end;  // none while the run goes on (or when it never ended)
};

struct Success {
  Time time;
  std::string snapshot_id;  // as the summary record names it; may be empty
  int exit_status = 0;      // 0, or 3 for a partial snapshot
  bool partial = false;
  std::uint64_t files_new = 0;
  std::uint64_t files_changed = 0;
  std::uint64_t bytes_added = 0;  // the summary's data_added
  double duration_seconds = 0;    // the summary's total_duration, else the run's
};

struct Failure {
  Time time;
  RunKind kind = RunKind::kBackup;
  std::optional<int> exit_status;  // none when no engine exit status is known
  std::string reason;              // as the log gives it: escaped, secrets masked
};

// The warning mails of the entry's current episodes.
struct Mails {
  std::optional<Time> failure_mailed;   // the last failure mail or reminder
  std::optional<Time> overdue_mailed;   // the last overdue mail or reminder
  std::optional<Time> overdue_alarmed;  // the last overdue warning in the log
};

struct EntryState {
  std::string name;        // REPO_NAME
  std::string repository;  // REPO_URL as the log shows it
  std::chrono::seconds alarm_window{0};
  std::optional<Time> first_attempt;
  std::optional<Attempt> last_attempt;
  std::optional<Outcome> last_result;
  std::optional<Success> last_success;
  std::optional<Failure> last_failure;
  int failures_in_row = 0;
  int warnings_last_run = 0;
  std::optional<Time> last_retention;  // the last retention run that succeeded
  std::optional<Time> last_check;      // the last integrity check that passed
  Mails mails;
};

struct UpdateState {
  std::optional<Time> last_attempt;
  std::optional<Time> last_success;
};

struct ProgramState {
  std::vector<EntryState> entries;
  UpdateState update;
};

// Content of the state file that cannot be taken: not JSON, or a value of
// the wrong kind. The message says which value (entry and key).
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The state file's text: one JSON object, keys in a fixed order, times as
// "2027-01-04T09:10:00Z", ending with a line feed.
[[nodiscard]] std::string encode_state(const ProgramState& state);

// The state from the file's text. Unknown keys are ignored (a newer
// program's file); a missing optional value is none. Throws StateError.
[[nodiscard]] ProgramState decode_state(std::string_view text);

// The entry with this name and repository, or nullptr.
[[nodiscard]] EntryState* find_entry(ProgramState& state, std::string_view name,
                                     std::string_view repository);
[[nodiscard]] const EntryState* find_entry(const ProgramState& state, std::string_view name,
                                           std::string_view repository);

// The alarm window of an entry: `alarm_after` minutes when given, else three
// backup intervals, but at least 24 hours.
[[nodiscard]] std::chrono::seconds alarm_window(std::optional<std::int64_t> alarm_after_minutes,
                                                std::int64_t backup_interval_minutes);

// Whether the entry is overdue at `now`: its last success is older than its
// alarm window, or it never succeeded and its first attempt is older than
// that. An entry never attempted is not overdue (the program has not run it
// yet).
[[nodiscard]] bool is_overdue(const EntryState& entry, Time now);

// "success", "partial", "failure"; "backup", "retention", "check".
[[nodiscard]] std::string_view outcome_name(Outcome outcome);
[[nodiscard]] std::string_view run_kind_name(RunKind kind);

// Text form of a time: "2027-01-04T09:10:00Z".
[[nodiscard]] std::string time_text(Time time);

}  // namespace app::status
