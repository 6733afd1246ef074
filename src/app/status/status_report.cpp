#include "app/status/status_report.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace app::status {
namespace {

constexpr std::string_view kService = "MORVANE";

std::string_view status_word(CheckStatus status) {
  switch (status) {
    case CheckStatus::kOk:
      return "OK";
    case CheckStatus::kWarning:
      return "WARNING";
    case CheckStatus::kCritical:
      return "CRITICAL";
    case CheckStatus::kUnknown:
      break;
  }
  return "UNKNOWN";
}

// An entry name as one piece of a line: a line feed shown as "\n", other
// control characters as "?", and "|" (which would start the perfdata) as
// "/"; an empty name as "(ohne Namen)".
std::string shown_name(std::string_view name) {
  if (name.empty()) return "(ohne Namen)";
  std::string out;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u == 0x7f) {
      out += '?';
    } else if (c == '|') {
      out += '/';
    } else {
      out += c;
    }
  }
  return out;
}

// A perfdata label: in single quotes, a quote doubled, "=" (which would end
// the label) as "_".
std::string perf_label(std::string_view name, std::string_view what) {
  std::string out = "'";
  for (const char c : shown_name(name)) {
    if (c == '\'') {
      out += "''";
    } else if (c == '=') {
      out += '_';
    } else {
      out += c;
    }
  }
  return fmt::format("{} {}'", out, what);
}

// Characters of UTF-8 text, for the table's columns.
std::size_t width(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string result_text(const EntryState& entry) {
  if (!entry.last_result) return "-";
  switch (*entry.last_result) {
    case Outcome::kSuccess:
      return "erfolgreich";
    case Outcome::kPartial:
      return "unvollständig";
    case Outcome::kFailure:
      break;
  }
  return "fehlgeschlagen";
}

std::string plural(std::int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string table_of(const ProgramState& state, Time now) {
  using Row = std::array<std::string, 6>;
  std::vector<Row> rows;
  rows.push_back(
      {"Eintrag", "Letzte Sicherung", "Alter", "Ergebnis", "Fehlschläge in Folge", "Überfällig"});
  for (const EntryState& e : state.entries) {
    rows.push_back({shown_name(e.name), e.last_success ? time_text(e.last_success->time) : "nie",
                    e.last_success ? age_text(e.last_success->time, now) : "-", result_text(e),
                    std::to_string(e.failures_in_row), is_overdue(e, now) ? "ja" : "nein"});
  }
  std::array<std::size_t, 6> widths{};
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  std::string out;
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out.append(widths[i] - width(row[i]) + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

std::string perfdata_of(const ProgramState& state, Time now) {
  std::vector<std::string> items;
  for (const EntryState& e : state.entries) {
    if (e.last_success) {
      items.push_back(fmt::format("{}={}s;;{};0", perf_label(e.name, "age"),
                                  (now - e.last_success->time).count(), e.alarm_window.count()));
    }
    items.push_back(fmt::format("{}={};;;0", perf_label(e.name, "failures"), e.failures_in_row));
  }
  return fmt::format("{}", fmt::join(items, " "));
}

}  // namespace

int exit_code(CheckStatus status) {
  return static_cast<int>(status);
}

std::string age_text(Time then, Time now) {
  const std::int64_t seconds = (now - then).count();
  if (seconds < 0) return "in der Zukunft";
  if (seconds < 60) return "gerade eben";
  if (seconds < 3600) return "vor " + plural(seconds / 60, "Minute", "Minuten");
  if (seconds < 86400) return "vor " + plural(seconds / 3600, "Stunde", "Stunden");
  return "vor " + plural(seconds / 86400, "Tag", "Tagen");
}

StatusReport unknown_report(std::string_view why) {
  StatusReport report;
  report.status = CheckStatus::kUnknown;
  report.first_line = fmt::format("{} UNKNOWN - {}", kService, why);
  return report;
}

StatusReport status_report(const ProgramState& state, Time now) {
  if (state.entries.empty()) {
    return unknown_report(
        "keine Sicherung eingetragen (das Programm hat noch keinen Eintrag "
        "gesichert)");
  }
  // Each entry with a problem as "<name> <problem>, <problem>"; overdue
  // entries first.
  std::vector<std::string> critical, warning;
  std::size_t current = 0, pending = 0;
  for (const EntryState& e : state.entries) {
    std::vector<std::string> problems;
    const bool overdue = is_overdue(e, now);
    if (overdue) {
      problems.push_back(e.last_success ? fmt::format("überfällig, letzte Sicherung {}",
                                                      age_text(e.last_success->time, now))
                                        : "überfällig, noch nie gesichert");
    }
    if (e.last_result == Outcome::kFailure) {
      problems.push_back(e.failures_in_row > 1
                             ? fmt::format("fehlgeschlagen ({} in Folge)", e.failures_in_row)
                             : "fehlgeschlagen");
    } else if (e.last_result == Outcome::kPartial) {
      problems.push_back("unvollständig");
    }
    if (problems.empty()) {
      ++(e.last_success || e.last_result ? current : pending);
      continue;
    }
    (overdue ? critical : warning)
        .push_back(fmt::format("{} {}", shown_name(e.name), fmt::join(problems, ", ")));
  }
  StatusReport report;
  std::string text;
  if (!critical.empty() || !warning.empty()) {
    report.status = critical.empty() ? CheckStatus::kWarning : CheckStatus::kCritical;
    critical.insert(critical.end(), warning.begin(), warning.end());
    text = fmt::format("{}", fmt::join(critical, "; "));
  } else {
    report.status = CheckStatus::kOk;
    text = current == 1 ? "1 Sicherung aktuell" : fmt::format("{} Sicherungen aktuell", current);
    if (pending > 0) text += fmt::format(", {} noch ohne Sicherung", pending);
  }
  report.first_line = fmt::format("{} {} - {} | {}", kService, status_word(report.status), text,
                                  perfdata_of(state, now));
  report.table = table_of(state, now);
  return report;
}

StatusReport status_report_from_file(const std::optional<std::string>& text, std::string_view file,
                                     Time now) {
  if (!text) return unknown_report(fmt::format("keine Zustandsdatei {}", file));
  ProgramState state;
  try {
    state = decode_state(*text);
  } catch (const StateError& e) {
    return unknown_report(fmt::format("Zustandsdatei {} unlesbar: {}", file, e.what()));
  }
  return status_report(state, now);
}

}  // namespace app::status
