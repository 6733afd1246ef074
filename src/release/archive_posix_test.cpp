#include "release/archive.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "release/test_archive.h"
#include "tests/support/namespaces.h"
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

// Files of more than `bytes` cannot be written while it lives: write(2)
// fails with EFBIG there (SIGXFSZ ignored), as it fails with ENOSPC on a
// full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &saved_), 0);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// Content that gzip cannot shrink much, so that the archive stays small
// only in the tests that want it.
std::string bytes_of(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// A write that fails while a file is unpacked (libarchive's disk writer
// reports it as a mere warning and leaves the file at its full length, the
// rest zeros) fails the unpacking and leaves nothing behind.
TEST(UnpackTarGz, AFailedWriteFailsAndLeavesNothing) {
  TempDir dir;
  const fs::path archive = dir.path() / "update.tar.gz";
  write_tar_gz(archive, {file("root.json", bytes_of(300 * 1024)), file("main", "m", 0755)});
  const fs::path out = dir.path() / "new";
  {
    const FileSizeLimit limit(128 * 1024);
    EXPECT_ANY_THROW(unpack_tar_gz(archive, out));
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"update.tar.gz"});
}

// The same on a file system that is full: a small tmpfs of its own, in a
// private mount namespace (root only).
TEST(UnpackTarGz, AFullFileSystemFailsAndLeavesNothing) {
  const char* inside = std::getenv("MORVANE_FULL_DISK_TEST");
  if (inside == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    const TempDir dir;
    testsupport::rerun_in_namespaces("MORVANE_FULL_DISK_TEST", dir.path().string(), dir.path(),
                                     std::chrono::seconds(60));
    return;
  }
  const fs::path top = inside;
  const fs::path archive = top / "update.tar.gz";
  write_tar_gz(archive, {file("main", "m", 0755), file("root.json", bytes_of(1024 * 1024)),
                         file("after", "a")});
  const fs::path small = top / "small";
  fs::create_directory(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0)
      << std::strerror(errno);
  EXPECT_ANY_THROW(unpack_tar_gz(archive, small / "new"));
  EXPECT_EQ(names_in(small), std::set<std::string>{});
}

}  // namespace
}  // namespace release
