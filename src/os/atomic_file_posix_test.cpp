#include "os/atomic_file.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using testsupport::mode_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::Umask;
using testsupport::write_file;

TEST(AtomicFile, TakesTheCallersMode) {
  TempDir dir;
  const fs::path file = dir.path() / "key";
  write_file_atomically(file, "secret", {0600});
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST(AtomicFile, AppliesTheModeAsItsRuleSaysUnderEveryUmask) {
  struct Case {
    mode_t umask;
    AtomicFileMode mode;
    unsigned expected;
  };
  const Case cases[] = {
      {022, {0644, ModeRule::kLessUmask}, 0644},
      {077, {0644, ModeRule::kLessUmask}, 0600},
      {0, {0666, ModeRule::kLessUmask}, 0666},
      // An update script must stay executable, a key private, whatever the
      // umask of whoever runs the program.
      {077, {0755, ModeRule::kExact}, 0755},
      {0777, {0644, ModeRule::kExact}, 0644},
      {0, {0600, ModeRule::kExact}, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << ", mode " << c.mode.mode
                                    << (c.mode.rule == ModeRule::kExact ? " exact" : ""));
    TempDir dir;
    const fs::path file = dir.path() / "file";
    // The mode comes from the writer, not from the file it replaces.
    write_file(file, "old");
    fs::permissions(file, fs::perms(0604), fs::perm_options::replace);
    {
      Umask mask(c.umask);
      write_file_atomically(file, "new", c.mode);
    }
    EXPECT_EQ(read_file(file), "new");
    EXPECT_EQ(mode_of(file), c.expected);
  }
}

}  // namespace
}  // namespace os
