#include "app/status/metrics.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config/deployment.h"
#include "tests/support/support_files.h"

namespace app::status {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

// 2027-01-10T12:00:00Z.
const Time kRenderedAt = Time(seconds(1799582400));

EntryState named_entry(std::string name) {
  EntryState e;
  e.name = std::move(name);
  e.repository = "rest:https://user:***@backup.example/" + e.name;
  e.alarm_window = hours(24);
  e.first_attempt = kRenderedAt - hours(48);
  e.last_attempt = Attempt{kRenderedAt - seconds(7500), kRenderedAt - seconds(7200)};
  e.last_result = Outcome::kSuccess;
  e.last_success =
      Success{kRenderedAt - seconds(7200), "4f3a9b2c", 0, false, 12, 3, 5000000, 299.5};
  return e;
}

TEST(RenderMetrics, ExactText) {
  ProgramState state;
  state.entries.push_back(named_entry("Dokumente"));
  EntryState failed = named_entry("Fotos");
  failed.alarm_window = hours(72);
  failed.last_success->time = kRenderedAt - hours(80);
  failed.last_result = Outcome::kFailure;
  failed.last_failure = Failure{kRenderedAt - seconds(600), RunKind::kBackup, 1, "Fatal: locked"};
  failed.failures_in_row = 4;
  state.entries.push_back(failed);
  EntryState fresh;
  fresh.name = "Neu";
  fresh.repository = "/srv/neu";
  fresh.alarm_window = hours(24);
  state.entries.push_back(fresh);
  state.update.last_attempt = kRenderedAt - seconds(60);
  state.update.last_success = kRenderedAt - seconds(2760);

  EXPECT_EQ(render_metrics(state, "7.0", kRenderedAt),
            R"(# HELP morvane_info The program's version; always 1.
# TYPE morvane_info gauge
morvane_info{version="7.0"} 1
# HELP morvane_metrics_written_timestamp_seconds When the program wrote this file, in seconds since 1970.
# TYPE morvane_metrics_written_timestamp_seconds gauge
morvane_metrics_written_timestamp_seconds 1799582400
# HELP morvane_backup_last_success_timestamp_seconds When the entry's last successful backup (a partial snapshot included) ended, in seconds since 1970.
# TYPE morvane_backup_last_success_timestamp_seconds gauge
morvane_backup_last_success_timestamp_seconds{repository="Dokumente",entry="1"} 1799575200
morvane_backup_last_success_timestamp_seconds{repository="Fotos",entry="1"} 1799294400
# HELP morvane_backup_last_attempt_timestamp_seconds When the entry's last backup attempt started, in seconds since 1970.
# TYPE morvane_backup_last_attempt_timestamp_seconds gauge
morvane_backup_last_attempt_timestamp_seconds{repository="Dokumente",entry="1"} 1799574900
morvane_backup_last_attempt_timestamp_seconds{repository="Fotos",entry="1"} 1799574900
# HELP morvane_backup_last_failure_timestamp_seconds When the entry's last failed run (backup, retention or check) ended, in seconds since 1970.
# TYPE morvane_backup_last_failure_timestamp_seconds gauge
morvane_backup_last_failure_timestamp_seconds{repository="Fotos",entry="1"} 1799581800
# HELP morvane_backup_last_duration_seconds How long the entry's last successful backup took.
# TYPE morvane_backup_last_duration_seconds gauge
morvane_backup_last_duration_seconds{repository="Dokumente",entry="1"} 299.5
morvane_backup_last_duration_seconds{repository="Fotos",entry="1"} 299.5
# HELP morvane_backup_last_exit_status The engine's exit status of the entry's latest backup: 0 success, 3 partial snapshot, other values failures.
# TYPE morvane_backup_last_exit_status gauge
morvane_backup_last_exit_status{repository="Dokumente",entry="1"} 0
morvane_backup_last_exit_status{repository="Fotos",entry="1"} 1
# HELP morvane_backup_last_partial 1 when the entry's latest backup made a partial snapshot (some files could not be read), else 0.
# TYPE morvane_backup_last_partial gauge
morvane_backup_last_partial{repository="Dokumente",entry="1"} 0
morvane_backup_last_partial{repository="Fotos",entry="1"} 0
morvane_backup_last_partial{repository="Neu",entry="1"} 0
# HELP morvane_backup_last_files_new Files new in the entry's last successful backup.
# TYPE morvane_backup_last_files_new gauge
morvane_backup_last_files_new{repository="Dokumente",entry="1"} 12
morvane_backup_last_files_new{repository="Fotos",entry="1"} 12
# HELP morvane_backup_last_files_changed Files changed in the entry's last successful backup.
# TYPE morvane_backup_last_files_changed gauge
morvane_backup_last_files_changed{repository="Dokumente",entry="1"} 3
morvane_backup_last_files_changed{repository="Fotos",entry="1"} 3
# HELP morvane_backup_last_added_bytes Bytes the entry's last successful backup added to the repository.
# TYPE morvane_backup_last_added_bytes gauge
morvane_backup_last_added_bytes{repository="Dokumente",entry="1"} 5000000
morvane_backup_last_added_bytes{repository="Fotos",entry="1"} 5000000
# HELP morvane_backup_failures_in_row Failed runs of the entry since its last success.
# TYPE morvane_backup_failures_in_row gauge
morvane_backup_failures_in_row{repository="Dokumente",entry="1"} 0
morvane_backup_failures_in_row{repository="Fotos",entry="1"} 4
morvane_backup_failures_in_row{repository="Neu",entry="1"} 0
# HELP morvane_backup_alarm_window_seconds How long the entry may go without a successful backup before it is overdue.
# TYPE morvane_backup_alarm_window_seconds gauge
morvane_backup_alarm_window_seconds{repository="Dokumente",entry="1"} 86400
morvane_backup_alarm_window_seconds{repository="Fotos",entry="1"} 259200
morvane_backup_alarm_window_seconds{repository="Neu",entry="1"} 86400
# HELP morvane_backup_overdue 1 when the entry's last successful backup (or, without one, its first attempt) is older than its alarm window, else 0.
# TYPE morvane_backup_overdue gauge
morvane_backup_overdue{repository="Dokumente",entry="1"} 0
morvane_backup_overdue{repository="Fotos",entry="1"} 1
morvane_backup_overdue{repository="Neu",entry="1"} 0
# HELP morvane_update_last_attempt_timestamp_seconds When the last update search started, in seconds since 1970.
# TYPE morvane_update_last_attempt_timestamp_seconds gauge
morvane_update_last_attempt_timestamp_seconds 1799582340
# HELP morvane_update_last_success_timestamp_seconds When the last update search succeeded, in seconds since 1970.
# TYPE morvane_update_last_success_timestamp_seconds gauge
morvane_update_last_success_timestamp_seconds 1799579640
)");
}

TEST(RenderMetrics, EmptyStateHasTheProgramsOwnMetricsOnly) {
  EXPECT_EQ(render_metrics({}, "7.0", kRenderedAt),
            "# HELP morvane_info The program's version; always 1.\n"
            "# TYPE morvane_info gauge\n"
            "morvane_info{version=\"7.0\"} 1\n"
            "# HELP morvane_metrics_written_timestamp_seconds When the program wrote this file, "
            "in seconds since 1970.\n"
            "# TYPE morvane_metrics_written_timestamp_seconds gauge\n"
            "morvane_metrics_written_timestamp_seconds 1799582400\n");
}

// Names are arbitrary text: escaped as the format says, and entries of the
// same name told apart by their place among them.
TEST(RenderMetrics, LabelValuesEscapedAndDistinct) {
  struct Case {
    std::string name;
    std::string labels;
  };
  const Case cases[] = {
      {"Dokumente", R"(repository="Dokumente",entry="1")"},
      {"say \"hi\"", R"(repository="say \"hi\"",entry="1")"},
      {"C:\\Users\\", R"(repository="C:\\Users\\",entry="1")"},
      {"two\nlines", R"(repository="two\nlines",entry="1")"},
      {"Bücher €", "repository=\"Bücher €\",entry=\"1\""},
      {"", R"(repository="",entry="1")"},
      {"bad \xff\xc3", "repository=\"bad \xEF\xBF\xBD\xEF\xBF\xBD\",entry=\"1\""},
      {"Dokumente", R"(repository="Dokumente",entry="2")"},
      {"", R"(repository="",entry="2")"},
  };
  ProgramState state;
  for (const Case& c : cases) state.entries.push_back(named_entry(c.name));
  const std::string text = render_metrics(state, "7.0 \"beta\"", kRenderedAt);
  EXPECT_NE(text.find("morvane_info{version=\"7.0 \\\"beta\\\"\"} 1\n"), std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.labels);
    EXPECT_NE(text.find("\nmorvane_backup_overdue{" + c.labels + "} 0\n"), std::string::npos)
        << text;
  }
  // The masked address is no label.
  EXPECT_EQ(text.find("backup.example"), std::string::npos);
}

TEST(RenderMetrics, ExitStatusOfTheLatestBackup) {
  struct Case {
    const char* what;
    std::optional<Outcome> result;
    std::optional<int> failure_status;
    RunKind failure_kind;
    const char* line;  // nullptr: no sample
  };
  const Case cases[] = {
      {"success", Outcome::kSuccess, std::nullopt, RunKind::kBackup, " 0\n"},
      {"partial", Outcome::kPartial, std::nullopt, RunKind::kBackup, " 3\n"},
      {"failure with status", Outcome::kFailure, 12, RunKind::kBackup, " 12\n"},
      {"failure without status", Outcome::kFailure, std::nullopt, RunKind::kBackup, nullptr},
      {"failed check", Outcome::kFailure, 1, RunKind::kCheck, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntryState e = named_entry("A");
    e.last_result = c.result;
    if (c.result == Outcome::kPartial) e.last_success->exit_status = 3;
    if (c.result == Outcome::kFailure) {
      e.last_failure = Failure{kRenderedAt, c.failure_kind, c.failure_status, "x"};
    }
    ProgramState state;
    state.entries.push_back(e);
    const std::string text = render_metrics(state, "7.0", kRenderedAt);
    const std::string sample = "morvane_backup_last_exit_status{repository=\"A\",entry=\"1\"}";
    if (c.line) {
      EXPECT_NE(text.find(sample + c.line), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("morvane_backup_last_exit_status"), std::string::npos) << text;
    }
  }
}

class PublishMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { set_deployment_file(dir_ / "deployment.json"); }
  void TearDown() override { set_deployment_file({}); }

  testsupport::TempDir temp_;
  fs::path dir_ = temp_.path();
};

TEST_F(PublishMetricsTest, WritesOnlyWhenAMetricsDirIsSet) {
  ProgramState state;
  state.entries.push_back(named_entry("Dokumente"));
  publish_metrics(state);  // no deployment file: nothing asked for
  testsupport::write_file(dir_ / "deployment.json", R"({"UPDATE_HOST": "updates.example"})");
  publish_metrics(state);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir_), {}),
            std::vector<fs::path>{dir_ / "deployment.json"});

  fs::create_directory(dir_ / "textfile");
  testsupport::write_file(dir_ / "deployment.json", R"({"METRICS_DIR": "textfile"})");
  publish_metrics(state);
  const std::string text = testsupport::read_file(dir_ / "textfile" / "morvane.prom");
  EXPECT_NE(text.find("morvane_backup_overdue{repository=\"Dokumente\",entry=\"1\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("morvane_info{version=\""), std::string::npos);
  // Only the file itself: no temporary left beside it.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir_ / "textfile"), {}),
            std::vector<fs::path>{dir_ / "textfile" / "morvane.prom"});
}

TEST_F(PublishMetricsTest, ADirectoryThatIsMissingIsAnErrorNamingTheFile) {
  try {
    write_metrics_file(dir_ / "missing", "x\n");
    FAIL() << "no error";
  } catch (const MetricsError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find((dir_ / "missing" / "morvane.prom").string()), std::string::npos)
        << message;
    EXPECT_NE(message.find("METRICS_DIR"), std::string::npos) << message;
  }
  // publish_metrics never throws: the run that calls it goes on.
  testsupport::write_file(dir_ / "deployment.json", R"({"METRICS_DIR": "missing"})");
  EXPECT_NO_THROW(publish_metrics({}));
}

}  // namespace
}  // namespace app::status
