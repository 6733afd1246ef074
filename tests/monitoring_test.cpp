// The monitoring road with the real parts: morvane-check --status as a
// plugin on state files, the metrics file scraped through Debian's
// prometheus-node-exporter (started here on 127.0.0.1 with only its textfile
// collector), promtool's check of the file, and the shipped alert rules
// through promtool check rules and promtool test rules.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/status/metrics.h"
#include "app/status/state.h"
#include "support/ports.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using app::status::EntryState;
using app::status::Outcome;
using app::status::ProgramState;
using app::status::Success;
using app::status::Time;
using testsupport::Child;
using testsupport::free_port;
using testsupport::read_file;
using testsupport::split_lines;
using testsupport::write_file;
using namespace std::chrono_literals;

const char* const kCheck = MORVANE_CHECK;
const fs::path kTests = MORVANE_TESTS_DIR;
const fs::path kSource = MORVANE_SOURCE_DIR;
const char* const kNodeExporter = "/usr/bin/prometheus-node-exporter";
const char* const kPromtool = "/usr/bin/promtool";

// A name that tries every escape of the format and of a plugin's line.
const std::string kHostile = "Büro \"A\" C:\\daten\nzwei|drei";

Time now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

EntryState entry(const std::string& name, std::chrono::seconds since_success) {
  EntryState e;
  e.name = name;
  e.repository = "/srv/backup/x";
  e.alarm_window = std::chrono::hours(24);
  e.first_attempt = now() - std::chrono::hours(24 * 40);
  e.last_attempt = app::status::Attempt{now() - since_success - 60s, now() - since_success};
  e.last_result = Outcome::kSuccess;
  e.last_success = Success{now() - since_success, "4f3a9b2c", 0, false, 17, 4, 123456, 61.5};
  return e;
}

struct Ran {
  int status;
  std::string out, err;
};

class Monitoring : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "work");
  }

  Ran run(const std::vector<std::string>& argv, const fs::path& cwd) {
    const fs::path out = root_ / "run.out", err = root_ / "run.err";
    Child child(argv, cwd, out, err, testsupport::base_environment(root_));
    Ran ran;
    ran.status = child.wait(60s);
    ran.out = read_file(out);
    ran.err = read_file(err);
    return ran;
  }

  testsupport::TempDir dir_;
  fs::path root_;
};

TEST_F(Monitoring, StatusCommandIsAPlugin) {
  EntryState failed = entry("Fotos", 3h);
  failed.last_result = Outcome::kFailure;
  failed.failures_in_row = 2;
  ProgramState overdue;
  overdue.entries = {entry("Dokumente", std::chrono::hours(24 * 8 + 1)), entry("Fotos", 2h)};
  struct Case {
    const char* what;
    std::optional<std::string> state;
    int status;
    std::string first_line_start;
  };
  ProgramState ok, warning;
  ok.entries = {entry("Dokumente", 2h), entry("Fotos", 2h)};
  warning.entries = {entry("Dokumente", 2h), failed};
  const Case cases[] = {
      {"no file", std::nullopt, 3,
       "MORVANE UNKNOWN - keine Zustandsdatei " + (root_ / "state.json").string()},
      {"corrupt", std::string("{"), 3,
       "MORVANE UNKNOWN - Zustandsdatei " + (root_ / "state.json").string() + " unlesbar"},
      {"ok", encode_state(ok), 0, "MORVANE OK - 2 Sicherungen aktuell | "},
      {"warning", encode_state(warning), 1,
       "MORVANE WARNING - Fotos fehlgeschlagen (2 in Folge) | "},
      {"critical", encode_state(overdue), 2,
       "MORVANE CRITICAL - Dokumente überfällig, letzte Sicherung vor 8 Tagen | "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root_ / "state.json");
    if (c.state) write_file(root_ / "state.json", *c.state);
    // From anywhere with --workdir, as NRPE starts it.
    const Ran ran = run({kCheck, "--status", "--workdir", (root_ / "work").string()}, "/");
    EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
    const std::vector<std::string> lines = split_lines(ran.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with(c.first_line_start)) << lines[0];
    EXPECT_EQ(ran.err, "");
    if (c.status != 3) {
      ASSERT_GE(lines.size(), 2u);
      EXPECT_TRUE(lines[1].starts_with("Eintrag ")) << ran.out;
    }
  }
}

TEST_F(Monitoring, NodeExporterServesTheMetricsFile) {
  const fs::path textfile = root_ / "textfile";
  fs::create_directories(textfile);
  ProgramState state;
  EntryState partial = entry(kHostile, 3h);
  partial.last_result = Outcome::kPartial;
  partial.last_success->exit_status = 3;
  partial.last_success->partial = true;
  state.entries = {partial, entry("Dokumente", std::chrono::hours(24 * 3)), entry("", 1h),
                   entry(kHostile, 2h)};
  state.update.last_attempt = now() - 300s;
  const Time written = now();
  app::status::write_metrics_file(textfile, app::status::render_metrics(state, "7.0", written));
  const fs::path file = textfile / "morvane.prom";
  EXPECT_EQ(testsupport::mode_of(file), 0644u);

  // promtool's linter on the file as written.
  {
    const fs::path out = root_ / "lint.out", err = root_ / "lint.err";
    Child::Options options;
    options.argv = {"/bin/sh", "-c", std::string(kPromtool) + " check metrics < morvane.prom"};
    options.cwd = textfile;
    options.out = out;
    options.err = err;
    Child child(options);
    EXPECT_EQ(child.wait(60s), 0) << read_file(out) << read_file(err);
    EXPECT_EQ(read_file(out) + read_file(err), "");
  }

  // The exporter, with only the textfile collector; a port taken meanwhile
  // by someone else makes it exit, and another port is tried.
  std::string body;
  for (int attempt = 0; attempt < 3 && body.empty(); ++attempt) {
    const int port = free_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    Child exporter(
        {kNodeExporter, "--collector.disable-defaults", "--collector.textfile",
         "--collector.textfile.directory=" + textfile.string(), "--web.listen-address=" + address},
        root_, root_ / "exporter.out", root_ / "exporter.err");
    const fs::path scraped = root_ / "scraped.txt";
    testsupport::wait_for(
        [&] {
          if (!exporter.running()) return true;
          fs::remove(scraped);
          Child curl({"/usr/bin/curl", "-sS", "--max-time", "5", "-o", scraped.string(),
                      "http://" + address + "/metrics"},
                     root_, root_ / "curl.out", root_ / "curl.err");
          return curl.wait(10s) == 0 && fs::exists(scraped);
        },
        20s);
    if (fs::exists(scraped)) body = read_file(scraped);
    if (body.empty()) ADD_FAILURE() << read_file(root_ / "exporter.err");
  }
  ASSERT_FALSE(body.empty());

  // The exporter writes the values its own way (timestamps as 1.79e+09):
  // compared as numbers.
  const std::string hostile = R"(repository="Büro \"A\" C:\\daten\nzwei|drei")";
  const auto seconds_of = [](Time t) { return static_cast<double>(t.time_since_epoch().count()); };
  const struct {
    std::string series;
    double value;
  } samples[] = {
      {"morvane_info{version=\"7.0\"}", 1},
      {"morvane_metrics_written_timestamp_seconds", seconds_of(written)},
      {"morvane_backup_last_partial{entry=\"1\"," + hostile + "}", 1},
      {"morvane_backup_last_exit_status{entry=\"1\"," + hostile + "}", 3},
      {"morvane_backup_last_partial{entry=\"2\"," + hostile + "}", 0},
      {"morvane_backup_last_success_timestamp_seconds{entry=\"2\"," + hostile + "}",
       seconds_of(state.entries[3].last_success->time)},
      {"morvane_backup_overdue{entry=\"1\",repository=\"Dokumente\"}", 1},
      {"morvane_backup_overdue{entry=\"1\",repository=\"\"}", 0},
      {"morvane_backup_last_added_bytes{entry=\"1\",repository=\"Dokumente\"}", 123456},
      {"morvane_backup_last_files_new{entry=\"1\",repository=\"Dokumente\"}", 17},
      {"morvane_backup_last_duration_seconds{entry=\"1\",repository=\"Dokumente\"}", 61.5},
      {"morvane_backup_alarm_window_seconds{entry=\"1\",repository=\"Dokumente\"}", 86400},
      {"morvane_update_last_attempt_timestamp_seconds", seconds_of(written - 300s)},
  };
  for (const auto& sample : samples) {
    SCOPED_TRACE(sample.series);
    const std::size_t at = body.find("\n" + sample.series + " ");
    ASSERT_NE(at, std::string::npos) << body;
    const std::size_t start = at + 1 + sample.series.size() + 1;
    const std::string value = body.substr(start, body.find('\n', start) - start);
    EXPECT_DOUBLE_EQ(std::stod(value), sample.value) << value;
  }
  // The collector read the file without complaint.
  EXPECT_NE(body.find("node_textfile_scrape_error 0\n"), std::string::npos) << body;
}

TEST_F(Monitoring, AlertRulesPassPromtool) {
  // promtool test rules takes the rule files relative to the test file.
  fs::copy_file(kSource / "deploy" / "morvane-alerts.yml", root_ / "morvane-alerts.yml");
  fs::copy_file(kTests / "monitoring" / "alerts_test.yml", root_ / "alerts_test.yml");
  const Ran check = run({kPromtool, "check", "rules", "morvane-alerts.yml"}, root_);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("SUCCESS: 4 rules found"), std::string::npos) << check.out;
  const Ran test = run({kPromtool, "test", "rules", "alerts_test.yml"}, root_);
  EXPECT_EQ(test.status, 0) << test.out << test.err;
  EXPECT_NE(test.out.find("SUCCESS"), std::string::npos) << test.out;
}

}  // namespace
