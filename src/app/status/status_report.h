#pragma once

// What the status command says about the state file: one line in the form a
// monitoring plugin prints ("MORVANE OK - 3 Sicherungen aktuell | perfdata"),
// a table with a row per entry for a person, and the plugin exit status (0
// OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN), so that the command serves as an
// Icinga/Nagios check over NRPE and as a cron job alike.
//
// Pure functions over the state and a reference time; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "app/status/state.h"

namespace app::status {

// The plugin exit statuses.
enum class CheckStatus { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

struct StatusReport {
  CheckStatus status = CheckStatus::kUnknown;
  // One line without a line feed: "MORVANE <STATUS> - <text>" and, when
  // there are entries, " | <perfdata>".
  std::string first_line;
  // The table, each line ending with a line feed; empty without entries.
  std::string table;
};

// The exit status a process reports for `status`.
[[nodiscard]] int exit_code(CheckStatus status);

// The report on `state` at `now`: CRITICAL when an entry is overdue
// (is_overdue), else WARNING when an entry's latest result is a partial
// snapshot or a failure, else OK; UNKNOWN when the state holds no entry.
// An entry never attempted counts as OK and is shown as such.
[[nodiscard]] StatusReport status_report(const ProgramState& state, Time now);

// The report on the state file's content: `text` is none when there is no
// file; `file` names it in the UNKNOWN line. A file that decode_state does
// not take is UNKNOWN, saying why.
[[nodiscard]] StatusReport status_report_from_file(const std::optional<std::string>& text,
                                                   std::string_view file, Time now);

// An UNKNOWN report for a state file that could not be read at all.
[[nodiscard]] StatusReport unknown_report(std::string_view why);

// "gerade eben", "vor 1 Minute", "vor 5 Stunden", "vor 8 Tagen"; "in der
// Zukunft" for a time after `now`.
[[nodiscard]] std::string age_text(Time then, Time now);

}  // namespace app::status
