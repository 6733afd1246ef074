#include "app/status/alarms.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace app::status {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const Time kStart = Time(seconds(1799049600));  // 2027-01-04T08:00:00Z

TEST(GermanDuration, WholeUnitsInTheDative) {
  struct Case {
    seconds span;
    const char* text;
  };
  const Case cases[] = {{seconds(0), "0 Minuten"}, {seconds(59), "0 Minuten"},
                        {minutes(1), "1 Minute"},  {minutes(59), "59 Minuten"},
                        {minutes(60), "1 Stunde"}, {minutes(179), "2 Stunden"},
                        {hours(23), "23 Stunden"}, {hours(24), "1 Tag"},
                        {hours(47), "1 Tag"},      {hours(8 * 24 + 5), "8 Tagen"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(german_duration(c.span), c.text);
  }
}

EntryState entry() {
  EntryState e;
  e.name = "Büro";
  e.repository = "sftp:backup@host:/srv/repo";
  e.alarm_window = hours(24);
  return e;
}

RunRecord failed_backup(Time end, const char* reason =
                                      "Backup von Repo Büro ohne "
                                      "Zusammenfassung beendet (Exit-Status 10)") {
  RunRecord run;
  run.start = end - minutes(1);
  run.end = end;
  run.exit_status = 10;
  run.reason = reason;
  return run;
}

RunRecord good_backup(Time end) {
  RunRecord run;
  run.start = end - minutes(1);
  run.end = end;
  run.success = true;
  run.exit_status = 0;
  run.snapshot_id = "4f1c";
  return run;
}

const MailContext kContext{"rechner1", "7.0", "Fatal: repository does not exist"};

// Sends what is due at `now`, as the monitor does, and returns the subjects.
std::vector<std::string> send(EntryState& e, Time now) {
  std::vector<std::string> subjects;
  for (const AlarmMail& mail : due_mails(e, now, kContext)) {
    subjects.push_back(mail.subject);
    mark_sent(e, mail.kind, now);
  }
  return subjects;
}

using Subjects = std::vector<std::string>;

TEST(AlarmMails, OneMailPerEpisodeADailyReminderAndOneRecovery) {
  EntryState e = entry();
  record_run(e, good_backup(kStart));
  EXPECT_EQ(send(e, kStart), Subjects{});

  Time t = kStart + hours(1);
  record_run(e, failed_backup(t));
  EXPECT_EQ(send(e, t), Subjects{"Backup fehlgeschlagen Büro"});
  for (int i = 2; i <= 24; ++i) {  // hourly failures within the day: no further mail
    t = kStart + hours(i);
    record_run(e, failed_backup(t));
    EXPECT_EQ(send(e, t), Subjects{}) << i;
  }
  EXPECT_EQ(e.failures_in_row, 24);
  // A day after the first mail: the reminder, and by now the entry is overdue too.
  t = kStart + hours(25);
  record_run(e, failed_backup(t));
  EXPECT_EQ(send(e, t),
            (Subjects{"Backup fehlgeschlagen Büro", "Keine Sicherung seit 1 Tag: Büro"}));

  t += hours(1);
  record_run(e, good_backup(t));
  EXPECT_EQ(e.failures_in_row, 0);
  EXPECT_EQ(send(e, t), Subjects{"Backup wieder erfolgreich Büro"});
  EXPECT_FALSE(e.mails.failure_mailed);
  EXPECT_EQ(send(e, t + hours(23)), Subjects{});
  // Overdue again later is a new episode.
  EXPECT_EQ(send(e, t + hours(25)), Subjects{"Keine Sicherung seit 1 Tag: Büro"});
}

TEST(AlarmMails, AMailThatWasNotSentIsDueAgain) {
  EntryState e = entry();
  record_run(e, failed_backup(kStart));
  EXPECT_EQ(due_mails(e, kStart, kContext).size(), 1u);  // not marked: the send failed
  record_run(e, failed_backup(kStart + minutes(5)));
  EXPECT_EQ(send(e, kStart + minutes(5)), Subjects{"Backup fehlgeschlagen Büro"});
}

TEST(AlarmMails, FailureTextNamesWhatTheAdminNeeds) {
  EntryState e = entry();
  record_run(e, failed_backup(kStart, "Grund\x1b[2J"));
  const std::vector<AlarmMail> mails = due_mails(e, kStart, kContext);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].body,
            "    Auf rechner1 ist das Backup von Repo Büro fehlgeschlagen.\n"
            "\n"
            "    Rechner: rechner1\n"
            "    Software Version: 7.0\n"
            "    Repo: Büro\n"
            "    Repository: sftp:backup@host:/srv/repo\n"
            "    Zeit: 2027-01-04T08:00:00Z\n"
            "    Exit-Status: 10\n"
            "    Grund: Grund\\x1b[2J\n"
            "    Fehlschläge in Folge: 1\n"
            "    Letzte erfolgreiche Sicherung: noch nie\n"
            "\n"
            "    Letzte Ausgabe der Engine:\n"
            "    Fatal: repository does not exist\n");
}

TEST(AlarmMails, RetentionAndCheckFailuresHaveTheirOwnSubjectAndLeaveTheBackupsAlone) {
  struct Case {
    RunKind kind;
    const char* subject;
  };
  const Case cases[] = {{RunKind::kRetention, "Aufräumen fehlgeschlagen Büro"},
                        {RunKind::kCheck, "Prüfung fehlgeschlagen Büro"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    EntryState e = entry();
    record_run(e, good_backup(kStart));
    RunRecord run = failed_backup(kStart + minutes(2));
    run.kind = c.kind;
    record_run(e, run);
    EXPECT_EQ(e.failures_in_row, 0);
    EXPECT_EQ(e.last_result, Outcome::kSuccess);
    EXPECT_EQ(send(e, kStart + minutes(2)), Subjects{c.subject});
    // The next backup succeeding does not end the retention's or check's episode.
    record_run(e, good_backup(kStart + hours(1)));
    EXPECT_EQ(send(e, kStart + hours(1)), Subjects{});
    RunRecord fixed = good_backup(kStart + hours(2));
    fixed.kind = c.kind;
    record_run(e, fixed);
    EXPECT_EQ(send(e, kStart + hours(2)), Subjects{"Backup wieder erfolgreich Büro"});
  }
}

TEST(OverdueWarning, OncePerEpisodeAndDay) {
  EntryState e = entry();
  record_run(e, good_backup(kStart - hours(8 * 24)));
  const std::optional<std::string> first = take_overdue_warning(e, kStart);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first,
            "Repo Büro: keine Sicherung seit 8 Tagen (letzte erfolgreiche Sicherung: "
            "2026-12-27T08:00:00Z)");
  EXPECT_FALSE(take_overdue_warning(e, kStart + hours(23)));
  EXPECT_TRUE(take_overdue_warning(e, kStart + hours(24)));
  record_run(e, good_backup(kStart + hours(25)));
  EXPECT_FALSE(take_overdue_warning(e, kStart + hours(25)));
  EXPECT_FALSE(e.mails.overdue_alarmed);
}

TEST(SyncEntries, KeepsKnownEntriesInTheConfiguredOrderAndDropsTheRest) {
  ProgramState state;
  for (const char* name : {"alt", "a", "b"}) {
    EntryState e = entry();
    e.name = name;
    e.failures_in_row = 3;
    state.entries.push_back(e);
  }
  sync_entries(state, {{"b", "sftp:backup@host:/srv/repo", hours(48)},
                       {"neu", "/srv/neu", hours(24)},
                       {"a", "sftp:backup@host:/srv/anders", hours(24)}});
  ASSERT_EQ(state.entries.size(), 3u);
  EXPECT_EQ(state.entries[0].name, "b");
  EXPECT_EQ(state.entries[0].failures_in_row, 3);
  EXPECT_EQ(state.entries[0].alarm_window, hours(48));
  EXPECT_EQ(state.entries[1].name, "neu");
  EXPECT_EQ(state.entries[1].failures_in_row, 0);
  EXPECT_EQ(state.entries[2].name, "a");  // another repository: a new entry
  EXPECT_EQ(state.entries[2].failures_in_row, 0);
}

}  // namespace
}  // namespace app::status
