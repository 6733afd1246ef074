#include "app/status/alarms.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"

namespace app::status {
namespace {

std::string shown(std::string_view text) {
  return logging::escape_controls(text);
}

std::optional<Time> success_time_of(const EntryState& entry, RunKind kind) {
  switch (kind) {
    case RunKind::kBackup:
      if (entry.last_success) return entry.last_success->time;
      return std::nullopt;
    case RunKind::kRetention:
      return entry.last_retention;
    case RunKind::kCheck:
      return entry.last_check;
  }
  return std::nullopt;
}

bool due_again(const std::optional<Time>& last, Time now) {
  return !last || now - *last >= kReminderInterval;
}

std::string last_success_text(const EntryState& entry) {
  return entry.last_success ? time_text(entry.last_success->time) : "noch nie";
}

std::string head_lines(const EntryState& entry, const MailContext& context) {
  return fmt::format(
      "    Rechner: {}\n"
      "    Software Version: {}\n"
      "    Repo: {}\n"
      "    Repository: {}\n",
      shown(context.host), context.version, shown(entry.name), shown(entry.repository));
}

AlarmMail failure_mail(const EntryState& entry, const MailContext& context) {
  const Failure& failure = *entry.last_failure;
  std::string_view what = "Backup";
  std::string_view subject = "Backup fehlgeschlagen ";
  std::string_view article = "das";
  if (failure.kind == RunKind::kRetention) {
    what = "Aufräumen";
    subject = "Aufräumen fehlgeschlagen ";
  } else if (failure.kind == RunKind::kCheck) {
    what = "Prüfung";
    subject = "Prüfung fehlgeschlagen ";
    article = "die";
  }
  std::string body = fmt::format("    Auf {} ist {} {} von Repo {} fehlgeschlagen.\n\n",
                                 shown(context.host), article, what, shown(entry.name));
  body += head_lines(entry, context);
  body += fmt::format("    Zeit: {}\n", time_text(failure.time));
  body += fmt::format("    Exit-Status: {}\n",
                      failure.exit_status ? std::to_string(*failure.exit_status) : "keiner");
  body += fmt::format("    Grund: {}\n", shown(failure.reason));
  body += fmt::format("    Fehlschläge in Folge: {}\n", entry.failures_in_row);
  body += fmt::format("    Letzte erfolgreiche Sicherung: {}\n", last_success_text(entry));
  body += "\n    Letzte Ausgabe der Engine:\n";
  if (context.engine_output.empty()) {
    body += "    (nicht bekannt)\n";
  } else {
    std::size_t start = 0;
    const std::string_view output = context.engine_output;
    while (start < output.size()) {
      std::size_t end = output.find('\n', start);
      if (end == std::string_view::npos) end = output.size();
      body += "    " + shown(output.substr(start, end - start)) + "\n";
      start = end + 1;
    }
  }
  return {MailKind::kFailure, std::string(subject) + entry.name, body};
}

AlarmMail overdue_mail(const EntryState& entry, Time now, const MailContext& context) {
  const std::string span = german_duration(time_without_backup(entry, now));
  std::string body = fmt::format("    Auf {} hat Repo {} seit {} keine Sicherung gemacht.\n\n",
                                 shown(context.host), shown(entry.name), span);
  body += head_lines(entry, context);
  body += fmt::format("    Letzte erfolgreiche Sicherung: {}\n", last_success_text(entry));
  body += fmt::format("    Letzter Versuch: {}\n",
                      entry.last_attempt ? time_text(entry.last_attempt->start) : "keiner");
  body += fmt::format("    Alarm nach: {}\n", german_duration(entry.alarm_window));
  return {MailKind::kOverdue, fmt::format("Keine Sicherung seit {}: {}", span, entry.name), body};
}

AlarmMail recovery_mail(const EntryState& entry, const MailContext& context) {
  std::string body = fmt::format("    Repo {} sichert wieder.\n\n", shown(entry.name));
  body += head_lines(entry, context);
  body += fmt::format("    Letzte erfolgreiche Sicherung: {}\n", last_success_text(entry));
  if (entry.last_success) {
    body += fmt::format("    Snapshot ID: {}\n", shown(entry.last_success->snapshot_id));
  }
  return {MailKind::kRecovery, "Backup wieder erfolgreich " + entry.name, body};
}

}  // namespace

void sync_entries(ProgramState& state, const std::vector<EntryConfig>& configured) {
  std::vector<EntryState> entries;
  entries.reserve(configured.size());
  for (const EntryConfig& config : configured) {
    EntryState* known = find_entry(state, config.name, config.repository);
    if (known) {
      entries.push_back(std::move(*known));
      known->name.clear();  // a second entry of the same name and address starts empty
      known->repository.clear();
    } else {
      entries.push_back(EntryState{});
      entries.back().name = config.name;
      entries.back().repository = config.repository;
    }
    entries.back().alarm_window = config.alarm_window;
  }
  state.entries = std::move(entries);
}

void begin_attempt(EntryState& entry, Time start) {
  if (!entry.first_attempt) entry.first_attempt = start;
  entry.last_attempt = Attempt{start, std::nullopt};
}

void record_run(EntryState& entry, const RunRecord& run) {
  if (run.kind != RunKind::kBackup) {
    if (run.success) {
      (run.kind == RunKind::kRetention ? entry.last_retention : entry.last_check) = run.end;
    } else {
      entry.last_failure = Failure{run.end, run.kind, run.exit_status, run.reason};
    }
    return;
  }
  if (!entry.first_attempt) entry.first_attempt = run.start;
  entry.last_attempt = Attempt{run.start, run.end};
  entry.warnings_last_run = run.warnings;
  if (run.success) {
    entry.last_result = run.partial ? Outcome::kPartial : Outcome::kSuccess;
    Success success;
    success.time = run.end;
    success.snapshot_id = run.snapshot_id;
    success.exit_status = run.exit_status.value_or(0);
    success.partial = run.partial;
    success.files_new = run.files_new;
    success.files_changed = run.files_changed;
    success.bytes_added = run.bytes_added;
    success.duration_seconds = run.duration_seconds;
    entry.last_success = std::move(success);
    entry.failures_in_row = 0;
  } else {
    entry.last_result = Outcome::kFailure;
    entry.last_failure = Failure{run.end, RunKind::kBackup, run.exit_status, run.reason};
    ++entry.failures_in_row;
  }
}

bool failing(const EntryState& entry) {
  if (!entry.last_failure) return false;
  const std::optional<Time> success = success_time_of(entry, entry.last_failure->kind);
  return !success || *success < entry.last_failure->time;
}

std::vector<AlarmMail> due_mails(const EntryState& entry, Time now, const MailContext& context) {
  std::vector<AlarmMail> mails;
  const bool is_failing = failing(entry);
  const bool overdue = is_overdue(entry, now);
  if ((entry.mails.failure_mailed && !is_failing) ||
      (entry.mails.overdue_mailed && !overdue && !is_failing)) {
    mails.push_back(recovery_mail(entry, context));
  }
  if (is_failing && due_again(entry.mails.failure_mailed, now)) {
    mails.push_back(failure_mail(entry, context));
  }
  if (overdue && due_again(entry.mails.overdue_mailed, now)) {
    mails.push_back(overdue_mail(entry, now, context));
  }
  return mails;
}

void mark_sent(EntryState& entry, MailKind kind, Time now) {
  switch (kind) {
    case MailKind::kFailure:
      entry.mails.failure_mailed = now;
      break;
    case MailKind::kOverdue:
      entry.mails.overdue_mailed = now;
      break;
    case MailKind::kRecovery:
      entry.mails = Mails{};
      break;
  }
}

std::optional<std::string> take_overdue_warning(EntryState& entry, Time now) {
  if (!is_overdue(entry, now)) {
    entry.mails.overdue_alarmed.reset();
    return std::nullopt;
  }
  if (!due_again(entry.mails.overdue_alarmed, now)) return std::nullopt;
  entry.mails.overdue_alarmed = now;
  return fmt::format("Repo {}: keine Sicherung seit {} (letzte erfolgreiche Sicherung: {})",
                     entry.name, german_duration(time_without_backup(entry, now)),
                     last_success_text(entry));
}

std::chrono::seconds time_without_backup(const EntryState& entry, Time now) {
  const std::optional<Time> since =
      entry.last_success ? std::optional<Time>(entry.last_success->time) : entry.first_attempt;
  if (!since) return std::chrono::seconds(0);
  return std::max(std::chrono::seconds(0), now - *since);
}

std::string german_duration(std::chrono::seconds span) {
  using namespace std::chrono;
  const auto plural = [](long long n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  if (span >= hours(24)) return plural(duration_cast<hours>(span).count() / 24, "Tag", "Tagen");
  if (span >= minutes(60)) return plural(duration_cast<hours>(span).count(), "Stunde", "Stunden");
  return plural(duration_cast<minutes>(span).count(), "Minute", "Minuten");
}

}  // namespace app::status
