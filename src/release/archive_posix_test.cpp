#include "release/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "release/test_archive.h"
#include "tests/support/support.h"

namespace release {
namespace {

namespace fs = std::filesystem;
using namespace release::testing;
using testsupport::names_in;
using testsupport::read_file;
using testsupport::TempDir;

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(UnpackTarGz, UnpacksATreeWithItsModes) {
  TempDir dir;
  const fs::path archive = dir.path() / "update.tar.gz";
  write_tar_gz(archive, {
                            directory("./"),
                            directory("./bin/"),
                            file("./bin/morvane", "#!/bin/sh\n", 04755),
                            file("lib/data.txt", "data", 0640),
                            symlink("bin/data", "../lib/data.txt"),
                            symlink("bin/self", "."),
                            hardlink("lib/copy.txt", "./lib/data.txt"),
                            directory("read-only", 0555),
                            file("read-only/file", "ro", 0444),
                            file("share/doc/README", "readme"),
                        });
  const fs::path out = dir.path() / "new";
  unpack_tar_gz(archive, out);

  EXPECT_EQ(read_file(out / "bin" / "morvane"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(out / "bin" / "morvane"), 0755u);
  EXPECT_EQ(read_file(out / "lib" / "data.txt"), "data");
  EXPECT_EQ(mode_of(out / "lib" / "data.txt"), 0640u);
  EXPECT_EQ(fs::read_symlink(out / "bin" / "data"), "../lib/data.txt");
  EXPECT_EQ(read_file(out / "bin" / "data"), "data");
  EXPECT_EQ(fs::read_symlink(out / "bin" / "self"), ".");
  EXPECT_TRUE(fs::equivalent(out / "lib" / "copy.txt", out / "lib" / "data.txt"));
  EXPECT_EQ(mode_of(out / "read-only"), 0755u);
  EXPECT_EQ(mode_of(out / "read-only" / "file"), 0444u);
  EXPECT_EQ(read_file(out / "share" / "doc" / "README"), "readme");
  EXPECT_EQ(mode_of(out), 0755u);
  struct stat status {};
  ASSERT_EQ(::stat((out / "bin" / "morvane").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, ::getuid());
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"new", "update.tar.gz"}));

  // The tree goes as a whole, links without what they point to.
  remove_path(out);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"update.tar.gz"});
  remove_path(out);  // absent: nothing to do
}

// The tree is copied into place and run by root: nobody but its owner may
// change what is in it, whatever the archive says and whatever the umask.
TEST(UnpackTarGz, DropsGroupAndOtherWriteBits) {
  const testsupport::Umask no_mask(0);
  TempDir dir;
  const fs::path archive = dir.path() / "update.tar.gz";
  write_tar_gz(archive, {
                            directory("open/", 0777),
                            file("open/any", "a", 0666),
                            file("open/run", "r", 0777),
                            file("open/group", "g", 0664),
                            directory("shared/", 0775),
                            file("shared/other", "o", 0646),
                            file("implicit/parent/file", "f", 0600),
                        });
  const fs::path out = dir.path() / "new";
  unpack_tar_gz(archive, out);
  struct Case {
    const char* path;
    mode_t mode;
  };
  const Case cases[] = {
      {"open", 0755},       {"open/any", 0644},        {"open/run", 0755},
      {"open/group", 0644}, {"shared", 0755},          {"shared/other", 0644},
      {"implicit", 0755},   {"implicit/parent", 0755}, {"implicit/parent/file", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mode_of(out / c.path), c.mode);
  }
}

// The default limit on entries, beyond any release. (The limits themselves
// are checked on every system; creating ten thousand files takes Wine most
// of a minute.)
TEST(UnpackTarGz, StopsAtTheDefaultLimitOfEntries) {
  TempDir dir;
  const fs::path archive = dir.path() / "update.tar.gz";
  std::vector<Entry> many;
  for (std::uint64_t i = 0; i <= kMaxUnpackedEntries; ++i)
    many.push_back(file(std::to_string(i), ""));
  write_tar_gz(archive, many);
  try {
    unpack_tar_gz(archive, dir.path() / "new");
    ADD_FAILURE() << "unpacked";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(std::string(e.what()), "refusing the entry \"" + std::to_string(kMaxUnpackedEntries) +
                                         "\" of the update archive " + archive.string() +
                                         ": the archive holds more than " +
                                         std::to_string(kMaxUnpackedEntries) + " entries");
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"update.tar.gz"});
}

// Unpacking from a descriptor reads the file that was opened, whatever has
// since been put at its path.
TEST(UnpackTarGz, FromADescriptorUnpacksTheFileOpened) {
  TempDir dir;
  const fs::path archive = dir.path() / "update.tar.gz";
  write_tar_gz(archive, {file("main", "verified")});
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const fs::path other = dir.path() / "other.tar.gz";
  write_tar_gz(other, {file("main", "swapped")});
  fs::rename(other, archive);

  unpack_tar_gz(fd, archive, dir.path() / "new");
  EXPECT_EQ(read_file(dir.path() / "new" / "main"), "verified");
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "the descriptor was closed";
  ::close(fd);
}

}  // namespace
}  // namespace release
