#include "app/backup/report.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config/deployment.h"
#include "log/log.h"
#include "tests/support/support_files.h"

namespace app {
namespace {

namespace fs = std::filesystem;

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

nlohmann::ordered_json sample_summary() {
  return nlohmann::ordered_json::parse(R"({
    "message_type": "summary", "files_new": 1, "files_changed": 0, "files_unmodified": 0,
    "dirs_new": 2, "dirs_changed": 0, "dirs_unmodified": 0, "data_blobs": 1, "tree_blobs": 3,
    "data_added": 1234, "total_files_processed": 1, "total_bytes_processed": 5,
    "total_duration": 0.25, "snapshot_id": "5a1b2c3d4e5f"})");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ReportText, ExactText) {
  nlohmann::ordered_json summary = sample_summary();
  summary["files_new"] = 12;
  summary["files_changed"] = 3;
  summary["dirs_new"] = 2;
  summary["dirs_changed"] = 7;
  summary["dirs_unmodified"] = 99;
  summary["total_duration"] = 61.75;
  EXPECT_EQ(report_text(summary, 0),
            "    Software Version: 7.0\n"
            "    Snapshot ID: 5a1b2c3d4e5f\n"
            "\n"
            "    Returncode: 0\n"
            "\n"
            "    Dateien hinzugefüt: 12\n"
            "    Dateien verändert: 3\n"
            "    Neue Verzeichnisse: 2\n"
            "    Veränderte Verzeichnisse: 7\n"
            "    Backupdauer: 61 s\n"
            "    ");
}

TEST(ReportText, ValuesAsWritten) {
  struct Case {
    const char* name;
    const char* field;  // field of the sample summary to replace; nullptr: none
    nlohmann::ordered_json value;
    int return_code;
    std::size_t line;  // 0-based line of the report text to look at
    std::string expected;
  };
  const Case cases[] = {
      {"duration cut toward zero", "total_duration", 59.9, 0, 9, "    Backupdauer: 59 s"},
      {"duration under a second", "total_duration", 0.4, 0, 9, "    Backupdauer: 0 s"},
      {"integer duration", "total_duration", 3600, 0, 9, "    Backupdauer: 3600 s"},
      {"negative duration", "total_duration", -0.5, 0, 9, "    Backupdauer: 0 s"},
      {"non-zero return code", nullptr, nullptr, 3, 3, "    Returncode: 3"},
      {"negative return code", nullptr, nullptr, -9, 3, "    Returncode: -9"},
      {"zero new files", "files_new", 0, 0, 5, "    Dateien hinzugefüt: 0"},
      {"zero changed files", "files_changed", 0, 0, 6, "    Dateien verändert: 0"},
      {"zero new dirs", "dirs_new", 0, 0, 7, "    Neue Verzeichnisse: 0"},
      {"zero changed dirs", "dirs_changed", 0, 0, 8, "    Veränderte Verzeichnisse: 0"},
      {"large count", "files_new", 18446744073709551615u, 0, 5,
       "    Dateien hinzugefüt: 18446744073709551615"},
      {"whole float count", "dirs_changed", 3.0, 0, 8, "    Veränderte Verzeichnisse: 3"},
      {"fractional count", "dirs_changed", 2.5, 0, 8, "    Veränderte Verzeichnisse: 2.5"},
      {"string count", "files_changed", "5", 0, 6, "    Dateien verändert: \"5\""},
      {"null count", "dirs_new", nullptr, 0, 7, "    Neue Verzeichnisse: null"},
      {"numeric snapshot id", "snapshot_id", 42, 0, 1, "    Snapshot ID: 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::ordered_json summary = sample_summary();
    if (c.field) summary[c.field] = c.value;
    const std::vector<std::string> lines = lines_of(report_text(summary, c.return_code));
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[c.line], c.expected);
  }
}

TEST(ReportSubject, RepoNameAsText) {
  EXPECT_EQ(report_subject({{"REPO_NAME", "srv-01"}}), "Backupreport srv-01");
  EXPECT_EQ(report_subject({{"REPO_NAME", "Büro-Ablage"}}), "Backupreport Büro-Ablage");
  EXPECT_EQ(report_subject({{"REPO_NAME", 7}}), "Backupreport 7");
  EXPECT_THROW((void)report_subject({{"REPO_BACKEND", "LOCAL"}}), ReportError);
}

// The log goes to a file of its own for each test; the deployment file points
// into the test's directory.
class SendReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_file_ = dir_.path() / "test.log";
    deployment_ = dir_.path() / "deployment.json";
    logging::log_to_file(log_file_, logging::Level::kDebug);
    set_deployment_file(deployment_);
  }
  void TearDown() override {
    logging::log_to_stderr(logging::Level::kDebug);
    set_deployment_file({});
  }
  std::string log() const { return read_file(log_file_); }

  TempDir dir_;
  fs::path log_file_;
  fs::path deployment_;
  const nlohmann::json repo_ = {{"REPO_NAME", "srv-01"}};
};

TEST_F(SendReportTest, SummaryThatCannotFillTheReportFailsBeforeAnySending) {
  struct Case {
    const char* field;
    nlohmann::ordered_json value;  // discarded: the field is removed
    bool remove;
    std::string message;
  };
  const Case cases[] = {
      {"snapshot_id", nullptr, true, "the summary record lacks the field \"snapshot_id\""},
      {"files_new", nullptr, true, "the summary record lacks the field \"files_new\""},
      {"files_changed", nullptr, true, "the summary record lacks the field \"files_changed\""},
      {"dirs_new", nullptr, true, "the summary record lacks the field \"dirs_new\""},
      {"dirs_changed", nullptr, true, "the summary record lacks the field \"dirs_changed\""},
      {"total_duration", nullptr, true, "the summary record lacks the field \"total_duration\""},
      {"total_duration", "0.25", false,
       "the summary record's field \"total_duration\" is not a number"},
      {"total_duration", nullptr, false,
       "the summary record's field \"total_duration\" is not a number"},
  };
  // A deployment file that would let a send attempt get as far as connecting.
  write_file(deployment_, R"({"SMTPServer": "127.0.0.1", "SMTP_PORT": 9, "sender": "a@example.org",
    "destination": "b@example.org", "USERNAME": "u", "PASSWORD": "p"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    nlohmann::ordered_json summary = sample_summary();
    if (c.remove) {
      summary.erase(c.field);
    } else {
      summary[c.field] = c.value;
    }
    try {
      send_report(repo_, summary, 0);
      ADD_FAILURE() << "no ReportError";
    } catch (const ReportError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW(send_report({{"NAME", "x"}}, sample_summary(), 0), ReportError);
  EXPECT_EQ(log(), "");
}

// Failures before any connection: each gives exactly one record with the
// error's description, and the call returns.
TEST_F(SendReportTest, DeploymentOrMessageFailureIsLoggedOnce) {
  struct Case {
    const char* name;
    const char* deployment;  // nullptr: no file
    std::string details;
  };
  const std::string file = deployment_.string();
  const Case cases[] = {
      {"no deployment file", nullptr,
       "  deployment settings file \"" + file + "\": cannot be read: No such file or directory"},
      {"not JSON", R"({"PASSWORD": hunter2})",
       "  deployment settings file \"" + file + "\": is not valid JSON (error at byte 14)"},
      {"no destination",
       R"({"SMTPServer": "localhost", "sender": "a@example.org", "USERNAME": "u",
           "PASSWORD": "hunter2"})",
       "  deployment settings file \"" + file + "\": key \"destination\" is missing"},
      {"sender with a line break",
       R"({"SMTPServer": "localhost", "sender": "a@example.org\r\nBcc: c@example.org",
           "destination": "b@example.org", "USERNAME": "u", "PASSWORD": "hunter2"})",
       "  the sender address holds characters other than printable ASCII"},
      {"host name with a path",
       R"({"SMTPServer": "evil.example/x?", "sender": "a@example.org",
           "destination": "b@example.org", "USERNAME": "u", "PASSWORD": "hunter2"})",
       "  the SMTP server's host name is empty or holds characters a host name "
       "cannot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(deployment_);
    fs::resize_file(log_file_, 0);
    if (c.deployment) write_file(deployment_, c.deployment);
    send_report(repo_, sample_summary(), 0);
    EXPECT_EQ(log(), "ERROR:app:Konnte Mail nicht senden\n" + c.details + "\n");
  }
}

}  // namespace
}  // namespace app
