// The running program's own directory on a system that lets a running
// executable be replaced under it.

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "app/config/deployment.h"
#include "app/config/settings.h"
#include "os/environment.h"
#include "tests/support/support.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;

// Run by ExecutableDir.SurvivesAnUpgradeOfTheRunningProgram in a copy of this
// binary, which it replaces while it runs, the way a package upgrade does.
TEST(ReplacedExecutable, DISABLED_StillKnowsItsDirectory) {
  const fs::path dir = executable_dir();
  const fs::path self = fs::canonical("/proc/self/exe");
  fs::copy_file(self, dir / "upgrade.new");
  fs::rename(dir / "upgrade.new", self);
  // The running file is gone: asking the system now fails.
  ASSERT_TRUE(fs::read_symlink("/proc/self/exe").string().ends_with(" (deleted)"));
  EXPECT_THROW((void)os::executable_path(), std::system_error);
  EXPECT_EQ(executable_dir(), dir);
  EXPECT_EQ(deployment_file(), dir / "deployment.json");
}

TEST(ExecutableDir, SurvivesAnUpgradeOfTheRunningProgram) {
  testsupport::TempDir dir;
  const fs::path copy = dir.path() / "program";
  fs::copy_file(fs::canonical("/proc/self/exe"), copy);
  const fs::path out = dir.path() / "out.txt", err = dir.path() / "err.txt";
  testsupport::Child child({copy.string(), "--gtest_also_run_disabled_tests",
                            "--gtest_filter=ReplacedExecutable.DISABLED_StillKnowsItsDirectory"},
                           dir.path(), out, err);
  EXPECT_EQ(child.wait(), 0) << read_file(out) << read_file(err);
  EXPECT_NE(read_file(out).find("[  PASSED  ] 1 test"), std::string::npos) << read_file(out);
}

}  // namespace
}  // namespace app
