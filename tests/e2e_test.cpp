// The built program against the real restic from Debian: start-up, scheduled
// backups into local repositories, the log file and the end by SIGTERM.

#include <signal.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using nlohmann::json;
using testsupport::Child;
using testsupport::kHeadlessTrayNotice;
using testsupport::read_file;
using testsupport::record_lines;
using testsupport::split_lines;
using testsupport::write_file;
namespace fs = std::filesystem;

const char* const kProgram = MORVANE_PROGRAM;
const char* const kRestic = MORVANE_ENGINE;

// Recognisable secrets: none of them may show anywhere but in the engine's
// environment.
const std::string kPasswordA = "Pw-Alpha-8d1f0c";
const std::string kPasswordC = "Pw-Gamma-77e2b9";
const std::string kPasswordInvalid = "Pw-Invalid-5a5a5a";

using testsupport::base_environment;
using testsupport::restic;

class ProgramWithRestic : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    work_ = root_ / "work";
    fs::create_directories(work_);
    fs::create_symlink(kRestic, work_ / "morvane_linux_64");
    data_ = root_ / "data";
    fs::create_directories(data_ / "my docs");
    write_file(data_ / "my docs" / "letter.txt", "Sehr geehrte Damen und Herren\n");
    write_file(data_ / "notes.txt", "notes\n");
    write_file(data_ / "skip.tmp", "temporary\n");
    for (const auto& [name, password] : {std::pair{"repo-a", kPasswordA}, {"repo-c", kPasswordC}}) {
      (void)restic({"init", "-r", (root_ / name).string()}, password, root_);
    }
  }

  json entry(const std::string& name, const std::string& repo, const std::string& password) {
    std::string files = "'";
    files.append((data_ / "my docs").string()).append("' ");
    files.append((data_ / "notes.txt").string()).append(" ").append((data_ / "skip.tmp").string());
    return json{{"REPO_NAME", name},        {"REPO_URL", (root_ / repo).string()},
                {"REPO_BACKEND", "LOCAL"},  {"FILES_TO_BACKUP", files},
                {"EXCLUDE_FILES", "*.tmp"}, {"RESTIC_PASSWORD", password},
                {"RESTIC_PACK_SIZE", "16"}, {"BACKUP_INTERVAL", 60}};
  }

  testsupport::TempDir dir_;
  fs::path root_, work_, data_;
};

TEST_F(ProgramWithRestic, BacksUpEveryValidRepositoryAndEndsOnSigterm) {
  json invalid = entry("Ungültig", "repo-b", kPasswordInvalid);
  invalid["REPO_BACKEND"] = "local";
  json config = {
      {"LOG_LEVEL", "INFO"},
      {"REPOSITORIES",
       {entry("Alpha", "repo-a", kPasswordA), invalid, entry("Gamma", "repo-c", kPasswordC)}}};
  write_file(root_ / "config.json", config.dump(2));
  fs::permissions(root_ / "config.json", fs::perms::owner_read | fs::perms::owner_write);

  fs::path out = root_ / "stdout.txt", err = root_ / "stderr.txt";
  fs::path log = root_ / "backup.log";
  Child program({kProgram, "--ignored", "args"}, work_, out, err, base_environment(root_));

  bool both_done = testsupport::wait_for(
      [&] {
        int summaries = 0;
        for (const auto& line : record_lines(read_file(log))) {
          if (line.rfind("INFO:root:Backupprozess beendet: ", 0) == 0) ++summaries;
        }
        return summaries == 2;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(both_done) << read_file(log) << read_file(err) << read_file(out);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);

  std::string stdout_text = read_file(out), stderr_text = read_file(err), log_text = read_file(log);
  auto stdout_lines = split_lines(stdout_text);
  ASSERT_FALSE(stdout_lines.empty());
  // A development build: its module directory is the source tree's src/app.
  EXPECT_EQ(stdout_lines[0], (fs::canonical(MORVANE_SOURCE_DIR) / "src" / "app").string());
  EXPECT_EQ(stderr_text, "INFO:main:Morvane 7.0\n" + kHeadlessTrayNotice);

  // The build's directory holds no deployment settings, so the update search
  // at start fails, is logged, and the start goes on.
  auto records = record_lines(log_text);
  ASSERT_GE(records.size(), 4u) << log_text;
  EXPECT_EQ(records[0], "ERROR:app:Update fehlgeschlagen");
  EXPECT_EQ(records[1], "INFO:app:Füge Repo Alpha zum Scheduler hinzu.");
  EXPECT_EQ(records[2], "ERROR:app:Repo Ungültig hat ungültige Konfiguration.");
  EXPECT_EQ(records[3], "INFO:app:Füge Repo Gamma zum Scheduler hinzu.");
  // The two update-search jobs were due at once as well; they never overlap,
  // so the second ran after the first or was skipped.
  const auto scheduled_searches =
      std::count_if(records.begin(), records.end(), [](const std::string& record) {
        return record.starts_with("ERROR:sched:Job \"update search ");
      });
  EXPECT_GE(scheduled_searches, 1) << log_text;
  EXPECT_LE(scheduled_searches, 2) << log_text;

  std::vector<json> summaries;
  for (const auto& line : records) {
    const std::string prefix = "INFO:root:Backupprozess beendet: ";
    if (line.rfind(prefix, 0) == 0) summaries.push_back(json::parse(line.substr(prefix.size())));
  }
  ASSERT_EQ(summaries.size(), 2u);
  for (const json& summary : summaries) {
    EXPECT_EQ(summary["message_type"], "summary");
    EXPECT_EQ(summary["files_new"], 2);  // letter.txt and notes.txt; skip.tmp is excluded
  }
  EXPECT_NE(stdout_text.find("Job: Alpha\n"), std::string::npos);
  EXPECT_NE(stdout_text.find("Job: Gamma\n"), std::string::npos);
  EXPECT_EQ(stdout_text.find("Job: Ungültig"), std::string::npos);
  EXPECT_NE(stdout_text.find("Typ: summary Daten: {"), std::string::npos);

  for (const auto& [repo, password] : {std::pair{"repo-a", kPasswordA}, {"repo-c", kPasswordC}}) {
    SCOPED_TRACE(repo);
    json snapshots = json::parse(
        restic({"snapshots", "--json", "-r", (root_ / repo).string()}, password, root_));
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0]["paths"].size(), 3u);
  }

  for (const std::string& secret : {kPasswordA, kPasswordC, kPasswordInvalid}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(stdout_text.find(secret), std::string::npos);
    EXPECT_EQ(stderr_text.find(secret), std::string::npos);
    EXPECT_EQ(log_text.find(secret), std::string::npos);
  }
}

}  // namespace
