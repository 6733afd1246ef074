#include "tools/morvane-check/path_check.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support_files.h"

namespace morvane_check {
namespace {

using nlohmann::json;

std::vector<std::string> findings_for(const json& repo, app::Platform platform) {
  const std::map<std::string, PathState> disk = {{"/srv/daten", PathState::kMissing},
                                                 {"/home/anna", PathState::kReadable},
                                                 {"/root/geheim", PathState::kUnreadable},
                                                 {"C:\\Daten", PathState::kMissing}};
  Report report;
  report_backup_paths(
      repo, "entry 1 (\"A\")", report,
      [&](const std::string& path) {
        auto it = disk.find(path);
        return it == disk.end() ? PathState::kReadable : it->second;
      },
      platform);
  std::vector<std::string> lines;
  for (const Finding& finding : report.findings()) lines.push_back(Report::line(finding));
  return lines;
}

TEST(BackupPaths, MissingAndUnreadablePathsAreErrorsEachByName) {
  struct Case {
    const char* what;
    json files;
    app::Platform platform;
    std::vector<std::string> expected;
  };
  const std::string where = "entry 1 (\"A\"): error: ";
  const Case cases[] = {
      {"all readable", "/home/anna", app::Platform::kLinux, {}},
      {"one missing, one unreadable, one fine",
       "/srv/daten /home/anna '/root/geheim'",
       app::Platform::kLinux,
       {where + "FILES_TO_BACKUP: /srv/daten does not exist; the backup skips it",
        where + "FILES_TO_BACKUP: /root/geheim cannot be read here; the backup skips it"}},
      {"split as on Windows",
       "C:\\Daten",
       app::Platform::kWindows,
       {where + "FILES_TO_BACKUP: C:\\Daten does not exist; the backup skips it"}},
      {"not a string: left to the configuration check", 5, app::Platform::kLinux, {}},
      {"an unclosed quote: left to the configuration check",
       "'/srv/daten",
       app::Platform::kLinux,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines = findings_for({{"FILES_TO_BACKUP", c.files}}, c.platform);
    EXPECT_EQ(lines, c.expected);
  }
}

TEST(BackupPaths, TheRealProbeTellsMissingFromPresent) {
  testsupport::TempDir dir;
  testsupport::write_file(dir.path() / "datei.txt", "x");
  EXPECT_EQ(probe_path((dir.path() / "datei.txt").string()), PathState::kReadable);
  EXPECT_EQ(probe_path(dir.path().string()), PathState::kReadable);
  EXPECT_EQ(probe_path((dir.path() / "fehlt").string()), PathState::kMissing);
}

}  // namespace
}  // namespace morvane_check
