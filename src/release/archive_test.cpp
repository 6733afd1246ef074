#include "release/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "tests/support_files.h"

namespace release {
namespace {

namespace fs = std::filesystem;
using testsupport::names_in;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string content;   // regular files
  std::string link;      // symbolic link target
  std::string hardlink;  // hard link target
};

// Writes a gzip-compressed pax archive of `entries`, in order, as they are
// (no checks: the names are the test's attacks).
void write_tar_gz(const fs::path& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    archive_entry_set_uid(entry, 4242);
    archive_entry_set_gid(entry, 4242);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name;
    if (!e.content.empty()) {
      ASSERT_EQ(archive_write_data(a, e.content.data(), e.content.size()),
                static_cast<la_ssize_t>(e.content.size()));
    }
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

Entry file(std::string name, std::string content, mode_t perm = 0644) {
  return {std::move(name), AE_IFREG, perm, std::move(content), "", ""};
}
Entry directory(std::string name, mode_t perm = 0755) {
  return {std::move(name), AE_IFDIR, perm, "", "", ""};
}
Entry symlink(std::string name, std::string target) {
  return {std::move(name), AE_IFLNK, 0777, "", std::move(target), ""};
}
Entry hardlink(std::string name, std::string target) {
  return {std::move(name), AE_IFREG, 0644, "", "", std::move(target)};
}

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

// Restores the process's file mode creation mask when it goes.
class UmaskForTest {
 public:
  explicit UmaskForTest(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskForTest() { ::umask(old_); }
  UmaskForTest(const UmaskForTest&) = delete;
  UmaskForTest& operator=(const UmaskForTest&) = delete;

 private:
  mode_t old_;
};

// The tree is copied into place and run by root: nobody but its owner may
// change what is in it, whatever the archive says and whatever the umask.
TEST(UnpackTarGz, DropsGroupAndOtherWriteBits) {
  const UmaskForTest no_mask(0);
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

TEST(UnpackTarGz, RefusesEntriesThatLeaveTheTree) {
  TempDir dir;
  const std::string outside = (dir.path() / "outside").string();
  struct Case {
    std::vector<Entry> entries;  // the last one is refused
    std::string name;            // as the message shows it
    std::string reason;
  };
  const Case cases[] = {
      {{file(outside, "x")}, outside, "its name is absolute"},
      {{file("a/../../outside", "x")}, "a/../../outside", "its name holds \"..\""},
      {{file("../outside", "x")}, "../outside", "its name holds \"..\""},
      {{directory("a/..")}, "a/../", "its name holds \"..\""},
      {{symlink("passwd", "/etc/passwd")},
       "passwd",
       "it is a symbolic link to the absolute path \"/etc/passwd\""},
      {{symlink("a/b", "../../outside")},
       "a/b",
       "it is a symbolic link to \"../../outside\", outside the unpacked tree"},
      {{symlink("top", "..")}, "top", "it is a symbolic link to \"..\", outside the unpacked tree"},
      // "self" points at the top of the tree, so "self/.." is its parent.
      {{symlink("self", "."), symlink("up", "self/..")},
       "up",
       "it is a symbolic link to \"self/..\", with \"..\" after a name"},
      {{hardlink("h", outside)}, "h", "its hard link target is absolute"},
      {{hardlink("h", "../outside")}, "h", "its hard link target holds \"..\""},
      {{file("f", "x"), symlink("s", "f"), hardlink("h", "s")},
       "h",
       "it is a hard link to \"s\", which is not a file unpacked before"},
      {{hardlink("h", "later"), file("later", "x")},
       "h",
       "it is a hard link to \"later\", which is not a file unpacked before"},
      {{file("f", "x"), {"fifo", AE_IFIFO, 0644, "", "", ""}}, "fifo", "it is a FIFO"},
      {{{"dev/null", AE_IFCHR, 0666, "", "", ""}}, "dev/null", "it is a character device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = dir.path() / "update.tar.gz";
    std::vector<Entry> entries = {directory("bin/"), file("bin/morvane", "program", 0755)};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    write_tar_gz(archive, entries);
    try {
      unpack_tar_gz(archive, dir.path() / "new");
      ADD_FAILURE() << "unpacked";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(std::string(e.what()), "refusing the entry \"" + c.name +
                                           "\" of the update archive " + archive.string() + ": " +
                                           c.reason);
    }
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"update.tar.gz"});
  }
}

TEST(UnpackTarGz, StopsAtTheLimitsOfEntriesAndBytes) {
  TempDir dir;
  const fs::path archive = dir.path() / "update.tar.gz";
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string refused;  // the entry refused; empty: unpacked
    std::string reason;
  };
  const UnpackLimits limits{.max_bytes = 10, .max_entries = 4};
  const Case cases[] = {
      {"at both limits",
       {directory("d/"), file("d/a", "123456"), file("b", "1234"), symlink("l", "b")},
       "",
       ""},
      {"one entry too many",
       {directory("./"), file("a", "1"), file("b", "2"), file("c", "3"), symlink("l", "a")},
       "l",
       "the archive holds more than 4 entries"},
      {"one byte too many",
       {file("a", "123456"), file("b", "12345")},
       "b",
       "the archive unpacks to more than 10 bytes"},
      {"one file too large",
       {file("big", std::string(11, 'x'))},
       "big",
       "the archive unpacks to more than 10 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_tar_gz(archive, c.entries);
    const fs::path out = dir.path() / "new";
    try {
      unpack_tar_gz(archive, out, limits);
      EXPECT_EQ(c.refused, "") << "unpacked";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(std::string(e.what()), "refusing the entry \"" + c.refused +
                                           "\" of the update archive " + archive.string() + ": " +
                                           c.reason);
    }
    EXPECT_EQ(fs::exists(out), c.refused.empty());
    remove_path(out);
  }

  // The default limit on entries, beyond any release.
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

TEST(UnpackTarGz, NeverWritesThroughALink) {
  TempDir dir;
  const fs::path archive = dir.path() / "update.tar.gz";
  write_tar_gz(archive, {directory("real/"), symlink("alias", "real"), file("alias/x", "x")});
  try {
    unpack_tar_gz(archive, dir.path() / "new");
    ADD_FAILURE() << "unpacked";
  } catch (const ArchiveError& e) {
    const std::string expected_start =
        "cannot unpack the entry \"alias/x\" of the update archive " + archive.string() + ": ";
    EXPECT_EQ(std::string(e.what()).substr(0, expected_start.size()), expected_start) << e.what();
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"update.tar.gz"});
}

TEST(UnpackTarGz, BrokenArchivesAndUsedDestinationsLeaveNothing) {
  TempDir dir;
  const fs::path archive = dir.path() / "update.tar.gz";
  std::string big(200000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 256);
  write_tar_gz(archive, {file("a", big), file("b", big)});
  const std::string whole = read_file(archive);

  // Cut off in the middle of the second file.
  write_file(archive, whole.substr(0, whole.size() * 3 / 4));
  EXPECT_THROW(unpack_tar_gz(archive, dir.path() / "new"), ArchiveError);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"update.tar.gz"});

  write_file(archive, "not an archive at all, but long enough to be looked at by the readers");
  EXPECT_THROW(unpack_tar_gz(archive, dir.path() / "new"), ArchiveError);
  EXPECT_THROW(unpack_tar_gz(dir.path() / "missing.tar.gz", dir.path() / "new"), ArchiveError);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"update.tar.gz"});

  // A destination in use stays as it is; an empty one is filled.
  write_file(archive, whole);
  fs::create_directory(dir.path() / "used");
  write_file(dir.path() / "used" / "old", "old");
  EXPECT_THROW(unpack_tar_gz(archive, dir.path() / "used"), fs::filesystem_error);
  EXPECT_EQ(names_in(dir.path() / "used"), std::set<std::string>{"old"});
  fs::create_directory(dir.path() / "empty");
  unpack_tar_gz(archive, dir.path() / "empty");
  EXPECT_EQ(read_file(dir.path() / "empty" / "b"), big);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"empty", "update.tar.gz", "used"}));
}

}  // namespace
}  // namespace release
