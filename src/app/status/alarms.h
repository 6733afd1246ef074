#pragma once

// The rules that turn what happened to an entry into the state and into the
// warning mails that tell the admin: a run's outcome recorded, and which
// mail is due at a given time, with its German subject and text.
//
// Mails, per entry: the first failure of an episode mails, a reminder goes
// out at most every kReminderInterval while it keeps failing; an entry
// overdue by its alarm window mails once and is reminded as often; the first
// success after either mail sends the one short recovery mail. A mail marks
// the state only once it is sent (mark_sent), so one that could not be sent
// is due again at the next occasion.
//
// Pure values and functions: no I/O, no clock. Any thread, one state per
// thread or under the owner's lock.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/status/state.h"

namespace app::status {

inline constexpr std::chrono::hours kReminderInterval{24};

// A configured entry as the state knows it.
struct EntryConfig {
  std::string name;        // REPO_NAME
  std::string repository;  // REPO_URL as the log shows it
  std::chrono::seconds alarm_window{0};
};

// The state's entries made those configured, in their order: known ones
// keep what happened to them (their alarm window follows the
// configuration), new ones start empty, the others are dropped.
void sync_entries(ProgramState& state, const std::vector<EntryConfig>& configured);

// What one run produced, for the state.
struct RunRecord {
  RunKind kind = RunKind::kBackup;
  Time start;
  Time end;
  bool success = false;
  bool partial = false;            // a snapshot, but not of everything
  std::optional<int> exit_status;  // none when the engine gave none
  std::string reason;              // why it failed, as logged; empty on success
  std::string snapshot_id;
  std::uint64_t files_new = 0;
  std::uint64_t files_changed = 0;
  std::uint64_t bytes_added = 0;
  double duration_seconds = 0;
  int warnings = 0;
};

// A run has begun: the last attempt (and the first, when there was none).
void begin_attempt(EntryState& entry, Time start);

// A run has ended. A backup sets the last attempt's end, the last result,
// the warnings and either the last success (failures in a row back to 0) or
// the last failure (one more in a row). A retention run or check that
// succeeded sets its own time; one that failed sets the last failure of its
// kind, leaving the backups' counts alone.
void record_run(EntryState& entry, const RunRecord& run);

// Whether the entry's last recorded failure is not yet followed by a
// success of the same kind.
[[nodiscard]] bool failing(const EntryState& entry);

enum class MailKind { kFailure, kOverdue, kRecovery };

// What goes into a mail besides the state.
struct MailContext {
  std::string host;           // the machine's name
  std::string version;        // APP_VERSION
  std::string engine_output;  // the engine's last words as logged; empty when unknown
};

struct AlarmMail {
  MailKind kind;
  std::string subject;
  std::string body;
};

// The mails due for `entry` at `now`, at most one of each kind, recovery
// first. Pure: the state changes only with mark_sent.
[[nodiscard]] std::vector<AlarmMail> due_mails(const EntryState& entry, Time now,
                                               const MailContext& context);

// Records that `kind` went out at `now`; a recovery mail closes both
// episodes.
void mark_sent(EntryState& entry, MailKind kind, Time now);

// The overdue warning for the log, when one is due at `now` (once per
// episode, then once per kReminderInterval); it is marked as given at once.
[[nodiscard]] std::optional<std::string> take_overdue_warning(EntryState& entry, Time now);

// How long the entry has been without a backup at `now`: since its last
// success, else since its first attempt.
[[nodiscard]] std::chrono::seconds time_without_backup(const EntryState& entry, Time now);

// A span in German words, in the dative as "seit ..." wants it: "8 Tagen",
// "1 Tag", "3 Stunden", "1 Stunde", "20 Minuten", "1 Minute". Whole units,
// cut down; days from 24 hours on, hours from 60 minutes on.
[[nodiscard]] std::string german_duration(std::chrono::seconds span);

}  // namespace app::status
