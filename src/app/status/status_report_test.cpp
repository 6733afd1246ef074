#include "app/status/status_report.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace app::status {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// 2027-01-10T12:00:00Z.
const Time kReadAt = Time(seconds(1799582400));

// An entry whose last backup, two hours ago, succeeded.
EntryState current(std::string name) {
  EntryState e;
  e.name = std::move(name);
  e.repository = "/srv/backup/" + e.name;
  e.alarm_window = hours(24);
  e.first_attempt = kReadAt - hours(24 * 30);
  e.last_attempt = Attempt{kReadAt - hours(2) - minutes(5), kReadAt - hours(2)};
  e.last_result = Outcome::kSuccess;
  e.last_success = Success{kReadAt - hours(2), "4f3a9b2c", 0, false, 3, 7, 1024, 300};
  return e;
}

EntryState partial(std::string name) {
  EntryState e = current(std::move(name));
  e.last_result = Outcome::kPartial;
  e.last_success->exit_status = 3;
  e.last_success->partial = true;
  return e;
}

EntryState failing(std::string name, int in_row) {
  EntryState e = current(std::move(name));
  e.last_result = Outcome::kFailure;
  e.last_failure = Failure{kReadAt - minutes(30), RunKind::kBackup, 1, "Fatal: repository locked"};
  e.failures_in_row = in_row;
  return e;
}

EntryState overdue(std::string name, hours since) {
  EntryState e = current(std::move(name));
  e.alarm_window = hours(72);
  e.last_success->time = kReadAt - since;
  return e;
}

EntryState never_attempted(std::string name) {
  EntryState e;
  e.name = std::move(name);
  e.repository = "/srv/backup/new";
  e.alarm_window = hours(24);
  return e;
}

ProgramState state_of(std::vector<EntryState> entries) {
  ProgramState state;
  state.entries = std::move(entries);
  return state;
}

const std::string kFile = "/var/lib/morvane/state.json";

TEST(StatusReport, FirstLineAndExitStatusPerCase) {
  EntryState never_succeeded = failing("Neu", 4);
  never_succeeded.last_success.reset();
  never_succeeded.first_attempt = kReadAt - hours(25);
  struct Case {
    const char* what;
    std::optional<std::string> file_text;
    CheckStatus status;
    std::string first_line;
  };
  const Case cases[] = {
      {"all current", encode_state(state_of({current("Dokumente"), current("Fotos")})),
       CheckStatus::kOk,
       "MORVANE OK - 2 Sicherungen aktuell | 'Dokumente age'=7200s;;86400;0 "
       "'Dokumente failures'=0;;;0 'Fotos age'=7200s;;86400;0 'Fotos failures'=0;;;0"},
      {"one partial", encode_state(state_of({current("Dokumente"), partial("Fotos")})),
       CheckStatus::kWarning,
       "MORVANE WARNING - Fotos unvollständig | 'Dokumente age'=7200s;;86400;0 "
       "'Dokumente failures'=0;;;0 'Fotos age'=7200s;;86400;0 'Fotos failures'=0;;;0"},
      {"one failure", encode_state(state_of({failing("Dokumente", 1), current("Fotos")})),
       CheckStatus::kWarning,
       "MORVANE WARNING - Dokumente fehlgeschlagen | 'Dokumente age'=7200s;;86400;0 "
       "'Dokumente failures'=1;;;0 'Fotos age'=7200s;;86400;0 'Fotos failures'=0;;;0"},
      {"failures in a row", encode_state(state_of({failing("Dokumente", 3)})),
       CheckStatus::kWarning,
       "MORVANE WARNING - Dokumente fehlgeschlagen (3 in Folge) | "
       "'Dokumente age'=7200s;;86400;0 'Dokumente failures'=3;;;0"},
      {"one overdue, another failing",
       encode_state(state_of({failing("Fotos", 2), overdue("Dokumente", hours(8 * 24 + 3))})),
       CheckStatus::kCritical,
       "MORVANE CRITICAL - Dokumente überfällig, letzte Sicherung vor 8 Tagen; Fotos "
       "fehlgeschlagen (2 in Folge) | 'Fotos age'=7200s;;86400;0 'Fotos failures'=2;;;0 "
       "'Dokumente age'=702000s;;259200;0 'Dokumente failures'=0;;;0"},
      {"never succeeded, first attempt beyond the window",
       encode_state(state_of({never_succeeded})), CheckStatus::kCritical,
       "MORVANE CRITICAL - Neu überfällig, noch nie gesichert, fehlgeschlagen (4 in Folge) | "
       "'Neu failures'=4;;;0"},
      {"never attempted", encode_state(state_of({current("Dokumente"), never_attempted("Neu")})),
       CheckStatus::kOk,
       "MORVANE OK - 1 Sicherung aktuell, 1 noch ohne Sicherung | 'Dokumente age'=7200s;;86400;0 "
       "'Dokumente failures'=0;;;0 'Neu failures'=0;;;0"},
      {"empty state", encode_state({}), CheckStatus::kUnknown,
       "MORVANE UNKNOWN - keine Sicherung eingetragen (das Programm hat noch keinen Eintrag "
       "gesichert)"},
      {"no file", std::nullopt, CheckStatus::kUnknown,
       "MORVANE UNKNOWN - keine Zustandsdatei /var/lib/morvane/state.json"},
      {"corrupt file", std::string("{\"entries\": [{\"name\": "), CheckStatus::kUnknown,
       "MORVANE UNKNOWN - Zustandsdatei /var/lib/morvane/state.json unlesbar: it is not valid "
       "JSON"},
      {"wrong value", std::string(R"({"entries": [{"name": "A"}]})"), CheckStatus::kUnknown,
       "MORVANE UNKNOWN - Zustandsdatei /var/lib/morvane/state.json unlesbar: entry "
       "1.repository is missing"},
      // A name must not break the line nor start the perfdata early.
      {"hostile name", encode_state(state_of({failing("a|b\n'c'=d\x01", 1)})),
       CheckStatus::kWarning,
       "MORVANE WARNING - a/b\\n'c'=d? fehlgeschlagen | 'a/b\\n''c''_d? age'=7200s;;86400;0 "
       "'a/b\\n''c''_d? failures'=1;;;0"},
      {"empty name", encode_state(state_of({partial("")})), CheckStatus::kWarning,
       "MORVANE WARNING - (ohne Namen) unvollständig | '(ohne Namen) age'=7200s;;86400;0 "
       "'(ohne Namen) failures'=0;;;0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StatusReport report = status_report_from_file(c.file_text, kFile, kReadAt);
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.first_line, c.first_line);
    EXPECT_EQ(report.first_line.find('\n'), std::string::npos);
    EXPECT_EQ(report.table.empty(), c.status == CheckStatus::kUnknown);
  }
}

TEST(StatusReport, ExitCodesArePluginCodes) {
  EXPECT_EQ(exit_code(CheckStatus::kOk), 0);
  EXPECT_EQ(exit_code(CheckStatus::kWarning), 1);
  EXPECT_EQ(exit_code(CheckStatus::kCritical), 2);
  EXPECT_EQ(exit_code(CheckStatus::kUnknown), 3);
}

TEST(StatusReport, TableHasARowPerEntryInColumns) {
  const ProgramState state = state_of({current("Dokumente"), overdue("Fotos", hours(8 * 24)),
                                       failing("Büro", 2), never_attempted("Neu")});
  EXPECT_EQ(status_report(state, kReadAt).table,
            "Eintrag    Letzte Sicherung      Alter          Ergebnis        "
            "Fehlschläge in Folge  Überfällig\n"
            "Dokumente  2027-01-10T10:00:00Z  vor 2 Stunden  erfolgreich     0"
            "                     nein\n"
            "Fotos      2027-01-02T12:00:00Z  vor 8 Tagen    erfolgreich     0"
            "                     ja\n"
            "Büro       2027-01-10T10:00:00Z  vor 2 Stunden  fehlgeschlagen  2"
            "                     nein\n"
            "Neu        nie                   -              -               0"
            "                     nein\n");
}

TEST(StatusReport, AgeInWholeUnits) {
  struct Case {
    seconds ago;
    const char* text;
  };
  const Case cases[] = {{seconds(-1), "in der Zukunft"},
                        {seconds(0), "gerade eben"},
                        {seconds(59), "gerade eben"},
                        {seconds(60), "vor 1 Minute"},
                        {seconds(3599), "vor 59 Minuten"},
                        {seconds(3600), "vor 1 Stunde"},
                        {seconds(86399), "vor 23 Stunden"},
                        {seconds(86400), "vor 1 Tag"},
                        {seconds(8 * 86400 + 3600), "vor 8 Tagen"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(age_text(kReadAt - c.ago, kReadAt), c.text);
  }
}

}  // namespace
}  // namespace app::status
