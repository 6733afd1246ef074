#include "app/status/monitor.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/config/platform.h"
#include "log/log.h"
#include "mail/mime.h"
#include "tests/support/support_files.h"

namespace app::status {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testsupport::read_file;
using testsupport::write_file;

const Time kNow = Time(seconds(1799049600));  // 2027-01-04T08:00:00Z

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override { logging::log_to_file(dir_.path() / "test.log", logging::Level::kDebug); }
  void TearDown() override { logging::log_to_stderr(logging::Level::kDebug); }

  StatusMonitor make() {
    return StatusMonitor(
        file_, [this] { return now_; },
        [this](const std::string& subject, const std::string&) {
          if (mail_fails_) throw mail::MailError("Verbindung abgelehnt");
          sent_.push_back(subject);
        });
  }
  std::string log() { return read_file(dir_.path() / "test.log"); }

  testsupport::TempDir dir_;
  fs::path file_ = dir_.path() / "state.json";
  Time now_ = kNow;
  bool mail_fails_ = false;
  std::vector<std::string> sent_;
};

RunRecord failure(Time end) {
  RunRecord run;
  run.start = end - minutes(1);
  run.end = end;
  run.reason = "kaputt";
  return run;
}

TEST_F(Monitor, BadStateFilesAreKeptAsideAndTheStateStartsEmpty) {
  struct Case {
    const char* what;
    bool directory;
    std::string content;
    const char* reason;
  };
  const Case cases[] = {
      {"torn JSON", false, "{\"format\":1,\"entries\":[{\"na", "it is not valid JSON"},
      {"a value of the wrong kind", false, R"({"entries":[{"name":"a","repository":5}]})",
       "entry 1.repository is not a string"},
      {"not readable as a file", true, "", "it cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path() / "state.json.defekt-2027-01-04T08-00-00Z");
    fs::resize_file(dir_.path() / "test.log", 0);
    fs::remove_all(file_);
    if (c.directory) {
      fs::create_directory(file_);
    } else {
      write_file(file_, c.content);
    }
    StatusMonitor monitor = make();
    monitor.load();
    EXPECT_TRUE(monitor.snapshot().entries.empty());
    const fs::path aside = dir_.path() / "state.json.defekt-2027-01-04T08-00-00Z";
    EXPECT_TRUE(fs::exists(aside));
    EXPECT_FALSE(fs::exists(file_));
    const std::string text = log();
    const std::string expected = "WARNING:app:Statusdatei " + file_.string() +
                                 " ist unbrauchbar und wurde als " + aside.string() +
                                 " beiseitegelegt; es geht mit leerem Status weiter\n  " + c.reason;
    EXPECT_EQ(text.substr(0, expected.size()), expected) << text;
    // Backups go on and are recorded in a new file.
    monitor.configure({{"a", "/srv/a", hours(24)}});
    monitor.record("a", "/srv/a", failure(kNow));
    EXPECT_EQ(decode_state(read_file(file_)).entries.at(0).failures_in_row, 1);
  }
}

TEST_F(Monitor, SavesTheWholeStateWithOwnerOnlyModeAfterEachChange) {
  StatusMonitor monitor = make();
  monitor.load();
  std::vector<int> seen;
  monitor.set_listener([&](const ProgramState& s) {
    seen.push_back(s.entries.empty() ? -1 : s.entries[0].failures_in_row);
  });
  monitor.configure({{"a", "/srv/a", hours(24)}});
  monitor.begin("a", "/srv/a");
  monitor.record("a", "/srv/a", failure(kNow));
  if (app::running_platform() != app::Platform::kWindows) {  // modes are POSIX's
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(read_file(file_), encode_state(monitor.snapshot()));
  EXPECT_EQ(sent_, std::vector<std::string>{"Backup fehlgeschlagen a"});
  // configure, begin, record, the mail marked
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 1, 1}));

  // A restart knows the episode: no second mail for the next failure.
  StatusMonitor again = make();
  again.load();
  again.configure({{"a", "/srv/a", hours(24)}});
  again.record("a", "/srv/a", failure(kNow + minutes(60)));
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(again.snapshot().entries.at(0).failures_in_row, 2);
}

TEST_F(Monitor, UpdateSearchesAreKeptAcrossRestarts) {
  StatusMonitor monitor = make();
  monitor.load();
  monitor.record_update(kNow, true);
  monitor.record_update(kNow + hours(1), false);
  StatusMonitor again = make();
  again.load();
  EXPECT_EQ(again.snapshot().update.last_attempt, kNow + hours(1));
  EXPECT_EQ(again.snapshot().update.last_success, kNow);
}

TEST_F(Monitor, AFailedMailIsLoggedAndSentAtTheNextCheck) {
  StatusMonitor monitor = make();
  monitor.configure({{"a", "/srv/a", hours(24)}});
  mail_fails_ = true;
  monitor.record("a", "/srv/a", failure(kNow));
  EXPECT_NE(log().find("ERROR:app:Konnte Mail nicht senden\n  Verbindung abgelehnt\n"),
            std::string::npos)
      << log();
  mail_fails_ = false;
  now_ += minutes(30);
  monitor.check();
  EXPECT_EQ(sent_, std::vector<std::string>{"Backup fehlgeschlagen a"});
}

TEST_F(Monitor, AnUnwritableStateFileIsAnErrorAndRecordingGoesOn) {
  const fs::path blocked = dir_.path() / "nicht-da" / "state.json";
  StatusMonitor monitor(
      blocked, [this] { return now_; },
      [this](const std::string& s, const std::string&) { sent_.push_back(s); });
  monitor.configure({{"a", "/srv/a", hours(24)}});
  monitor.record("a", "/srv/a", failure(kNow));
  EXPECT_NE(log().find("ERROR:app:Konnte Statusdatei " + blocked.string() + " nicht schreiben"),
            std::string::npos)
      << log();
  EXPECT_EQ(monitor.snapshot().entries.at(0).failures_in_row, 1);
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(Monitor, OverdueAtStartWarnsAndMailsOnce) {
  ProgramState old;
  EntryState e;
  e.name = "a";
  e.repository = "/srv/a";
  e.first_attempt = kNow - hours(9 * 24);
  e.last_success.emplace();
  e.last_success->time = kNow - hours(8 * 24);
  old.entries.push_back(e);
  write_file(file_, encode_state(old));
  StatusMonitor monitor = make();
  monitor.load();
  monitor.configure({{"a", "/srv/a", hours(24)}});
  monitor.check();
  monitor.check();
  EXPECT_EQ(sent_, std::vector<std::string>{"Keine Sicherung seit 8 Tagen: a"});
  EXPECT_EQ(log(),
            "WARNING:app:Repo a: keine Sicherung seit 8 Tagen (letzte erfolgreiche Sicherung: "
            "2026-12-27T08:00:00Z)\n");
}

// A run that hangs records nothing when it would end: the periodic check
// finds the entry overdue all the same, once its window has passed.
TEST_F(Monitor, AHangingRunIsCaughtByThePeriodicCheck) {
  StatusMonitor monitor = make();
  monitor.load();
  monitor.configure({{"a", "/srv/a", hours(24)}});
  RunRecord good;
  good.start = kNow - minutes(1);
  good.end = kNow;
  good.success = true;
  good.exit_status = 0;
  monitor.record("a", "/srv/a", good);
  now_ = kNow + hours(1);
  monitor.begin("a", "/srv/a");  // and never ends
  now_ = kNow + hours(23);
  monitor.check();
  EXPECT_TRUE(sent_.empty());
  now_ = kNow + hours(25);
  monitor.check();
  EXPECT_EQ(sent_, std::vector<std::string>{"Keine Sicherung seit 1 Tag: a"});
  const ProgramState state = monitor.snapshot();
  ASSERT_TRUE(state.entries.at(0).last_attempt.has_value());
  EXPECT_FALSE(state.entries.at(0).last_attempt->end.has_value());
}

TEST_F(Monitor, RunsEndingTogetherAreAllRecorded) {
  StatusMonitor monitor = make();
  const std::vector<std::string> names = {"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7"};
  std::vector<EntryConfig> entries;
  for (const std::string& name : names) entries.push_back({name, "/srv", hours(24)});
  monitor.configure(entries);
  std::vector<std::thread> threads;
  for (const std::string& name : names) {
    threads.emplace_back([&monitor, &name] {
      for (int k = 0; k < 20; ++k) monitor.record(name, "/srv", failure(kNow));
    });
  }
  for (std::thread& t : threads) t.join();
  const ProgramState saved = decode_state(read_file(file_));
  for (const EntryState& entry : saved.entries) EXPECT_EQ(entry.failures_in_row, 20) << entry.name;
  EXPECT_EQ(sent_.size(), 8u);
}

}  // namespace
}  // namespace app::status
