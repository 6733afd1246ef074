#include "tools/morvane-check/config_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvane_check {
namespace {

using nlohmann::json;

const std::string kPassword = "Check-Secret-4f1c2a";

json good_entry(const std::string& name = "A") {
  return {{"REPO_NAME", name},          {"REPO_URL", "/srv/repo"},  {"REPO_BACKEND", "LOCAL"},
          {"FILES_TO_BACKUP", "/home"}, {"EXCLUDE_FILES", "*.tmp"}, {"RESTIC_PASSWORD", kPassword},
          {"RESTIC_PACK_SIZE", "16"},   {"BACKUP_INTERVAL", 60}};
}

json with(json entry, const std::string& key, const json& value) {
  entry[key] = value;
  return entry;
}

json without(json entry, const std::string& key) {
  entry.erase(key);
  return entry;
}

json config_of(const std::vector<json>& entries, const json& level = "INFO") {
  return {{"LOG_LEVEL", level}, {"REPOSITORIES", entries}};
}

std::vector<std::string> lines_of(const Report& report) {
  std::vector<std::string> lines;
  for (const Finding& finding : report.findings()) lines.push_back(Report::line(finding));
  return lines;
}

const std::string kLogToFile = "F: the log goes to ../backup.log at INFO";
const std::string kScheduledA = "entry 1 (\"A\"): gets its jobs: a backup every 60 minutes";

TEST(CheckConfig, SaysWhatStartUpAndEachBackupMakeOfTheFile) {
  json renamed = without(good_entry(), "REPO_URL");
  renamed["REPO_URI"] = "/srv/repo";
  json typed_password = without(good_entry(), "RESTIC_PASSWORD");
  typed_password["RESTIC_PASWORD"] = kPassword;
  json s3 = with(good_entry(), "REPO_BACKEND", "S3");
  s3["AWS_ACCESS_KEY_ID"] = 5;
  s3["AWS_SECRET_ACCESS_KEY"] = kPassword;
  json top_level_url = config_of({good_entry()});
  top_level_url["REPO_URL"] = "/srv/repo";

  const struct {
    const char* what;
    json config;
    std::vector<std::string> lines;
    bool startup_fails;
    std::vector<std::size_t> usable;
  } cases[] = {
      {"a good entry", config_of({good_entry()}), {kLogToFile, kScheduledA}, false, {0}},
      {"LOG_LEVEL in lower case",
       config_of({good_entry()}, "info"),
       {"F: warning: LOG_LEVEL \"info\" keeps the log on standard error at DEBUG: only \"INFO\", "
        "in capitals, sends it to ../backup.log",
        kScheduledA},
       false,
       {0}},
      {"LOG_LEVEL a number",
       config_of({good_entry()}, 20),
       {"F: the log stays on standard error at DEBUG (LOG_LEVEL is not \"DEBUG\", \"INFO\" or "
        "\"ERROR\")",
        kScheduledA},
       false,
       {0}},
      {"REPO_URI for REPO_URL",
       config_of({renamed}),
       {kLogToFile, kScheduledA,
        "entry 1 (\"A\"): warning: key \"REPO_URI\" is read by no part of the program; did you "
        "mean \"REPO_URL\"?",
        "entry 1 (\"A\"): error: every backup fails: key \"REPO_URL\" is missing"},
       false,
       {}},
      {"RESTIC_PASWORD for RESTIC_PASSWORD: start-up ends",
       config_of({good_entry(), typed_password, good_entry("C")}),
       {kLogToFile, kScheduledA,
        "entry 2 (\"A\"): error: start-up ends here: key \"RESTIC_PASSWORD\" is missing",
        "entry 2 (\"A\"): warning: key \"RESTIC_PASWORD\" is read by no part of the program; did "
        "you mean \"RESTIC_PASSWORD\"?",
        "entry 3 (\"C\"): gets its jobs: a backup every 60 minutes"},
       true,
       {0, 2}},
      {"keys a backup needs: absent or not a string",
       config_of({with(without(good_entry(), "EXCLUDE_FILES"), "RESTIC_PACK_SIZE", 16)}),
       {kLogToFile, kScheduledA,
        "entry 1 (\"A\"): error: every backup fails: key \"EXCLUDE_FILES\" is missing",
        "entry 1 (\"A\"): error: every backup fails: key \"RESTIC_PACK_SIZE\" is a number, not a "
        "string"},
       false,
       {}},
      {"ALARM_AFTER a whole number of minutes",
       config_of({with(good_entry(), "ALARM_AFTER", 720)}),
       {kLogToFile, kScheduledA},
       false,
       {0}},
      {"ALARM_AFTER not usable: an error (the program backs the entry up all the same)",
       config_of(
           {with(good_entry(), "ALARM_AFTER", "12h"), with(good_entry("B"), "ALARM_AFTER", 0)}),
       {kLogToFile, kScheduledA,
        "entry 1 (\"A\"): error: ALARM_AFTER is 12h, not a whole number of minutes from 1 to "
        "527040; the program alarms after the default window (three backup intervals, at least 24 "
        "hours) instead",
        "entry 2 (\"B\"): gets its jobs: a backup every 60 minutes",
        "entry 2 (\"B\"): error: ALARM_AFTER is 0, not a whole number of minutes from 1 to "
        "527040; the program alarms after the default window (three backup intervals, at least 24 "
        "hours) instead"},
       false,
       {}},
      {"an S3 key that is not a string",
       config_of({s3}),
       {kLogToFile, kScheduledA,
        "entry 1 (\"A\"): error: every backup fails: key \"AWS_ACCESS_KEY_ID\" is a number, not "
        "a string"},
       false,
       {}},
      {"paths that cannot be split",
       config_of({with(good_entry(), "FILES_TO_BACKUP", "'/home/a b")}),
       {kLogToFile, kScheduledA,
        "entry 1 (\"A\"): error: every backup fails: repository \"A\": FILES_TO_BACKUP cannot be "
        "split: a single quote is not closed"},
       false,
       {}},
      {"an invalid entry, then a good one",
       config_of({with(good_entry("B"), "REPO_BACKEND", "local"), good_entry("C")}),
       {kLogToFile,
        "entry 1 (\"B\"): error: gets no job: REPO_BACKEND: \"local\" is not one of LOCAL, S3, "
        "SFTP, REST, RCLONE",
        "entry 2 (\"C\"): gets its jobs: a backup every 60 minutes"},
       false,
       {1}},
      {"a null password: no job",
       config_of({with(good_entry(), "RESTIC_PASSWORD", nullptr)}),
       {kLogToFile, "entry 1 (\"A\"): error: gets no job: RESTIC_PASSWORD: is null"},
       false,
       {}},
      {"an interval that is not a number",
       config_of({with(good_entry(), "BACKUP_INTERVAL", "60")}),
       {kLogToFile,
        "entry 1 (\"A\"): error: start-up ends here: \"BACKUP_INTERVAL\" is not a number"},
       true,
       {}},
      {"an entry without a name",
       config_of({without(good_entry(), "REPO_NAME")}),
       {kLogToFile, "entry 1: error: start-up ends here: key \"REPO_NAME\" is missing"},
       true,
       {}},
      {"an entry key at the top level",
       top_level_url,
       {"F: warning: key \"REPO_URL\" is read by no part of the program here; it belongs in an "
        "entry of REPOSITORIES",
        kLogToFile, kScheduledA},
       false,
       {0}},
      {"no LOG_LEVEL, a typing error instead",
       json{{"LOGLEVEL", "INFO"}, {"REPOSITORIES", json::array()}},
       {"F: warning: key \"LOGLEVEL\" is read by no part of the program; did you mean "
        "\"LOG_LEVEL\"?",
        "error: start-up fails: F: key \"LOG_LEVEL\" is missing"},
       true,
       {}},
      {"no REPOSITORIES",
       json{{"LOG_LEVEL", "INFO"}},
       {kLogToFile, "error: start-up fails: F: key \"REPOSITORIES\" is missing"},
       true,
       {}},
      {"an entry that is not an object",
       json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", {good_entry(), 5}}},
       {kLogToFile, "error: start-up fails: F: entry 2 of \"REPOSITORIES\" is not a JSON object"},
       true,
       {}},
      {"the top level a list",
       json::array({1}),
       {"error: start-up fails: F: the top level is not a JSON object"},
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Report report;
    const ConfigOutcome outcome = check_config(c.config, "F", report);
    EXPECT_EQ(lines_of(report), c.lines);
    EXPECT_EQ(outcome.startup_fails, c.startup_fails);
    EXPECT_EQ(outcome.usable, c.usable);
    const bool all_usable = !c.startup_fails && outcome.usable.size() == outcome.entries;
    EXPECT_EQ(report.has_errors(), !all_usable);
    for (const std::string& line : lines_of(report)) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace morvane_check
