#include "os/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/support/support_files.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

std::error_code error_of_creating(const fs::path& path) {
  try {
    (void)create_exclusive(path, 0600, ModeRule::kExact);
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), path);
    return e.code();
  }
  return {};
}

// What is there is never replaced, and a missing directory is named:
// files_test.cpp.
TEST(CreateExclusive, NeverFollowsALinkPlantedThere) {
  TempDir dir;
  // A link planted where a key is to be written, pointing where the attacker
  // wants it: nothing is created through it.
  const fs::path target = dir.path() / "planted";
  const fs::path link = dir.path() / "new-key";
  fs::create_symlink(target, link);
  EXPECT_EQ(error_of_creating(link), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(target));
}

TEST(CreateExclusive, GivesANewFileItsModeWhateverTheUmask) {
  TempDir dir;
  const fs::path file = dir.path() / "key";
  const mode_t saved = ::umask(0777);
  FileDescriptor created = create_exclusive(file, 0640, ModeRule::kExact);
  ::umask(saved);
  close_checked(created, file);
  EXPECT_EQ(static_cast<unsigned>(fs::status(file).permissions()) & 07777, 0640u);
}

TEST(OpenForReading, RefusesALinkOnlyWhenAsked) {
  TempDir dir;
  write_file(dir.path() / "root.json", "{}");
  fs::create_symlink("root.json", dir.path() / "link.json");
  const FileDescriptor followed = open_for_reading(dir.path() / "link.json", Links::kFollow);
  EXPECT_EQ(status_of(followed, "link.json").kind, FileKind::kRegular);
  EXPECT_EQ(status_of(followed, "link.json").size, 2u);
  try {
    (void)open_for_reading(dir.path() / "link.json", Links::kRefuse);
    ADD_FAILURE() << "a link was followed";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
  }
}

TEST(PrivateDirectory, IsOnlyItsOwnersWhateverTheUmask) {
  TempDir dir;
  const mode_t saved = ::umask(0);
  const fs::path made = make_private_directory(dir.path(), "private-");
  ::umask(saved);
  EXPECT_EQ(static_cast<unsigned>(fs::status(made).permissions()) & 07777, 0700u);
}

}  // namespace
}  // namespace os
