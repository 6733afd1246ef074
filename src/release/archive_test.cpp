#include "release/archive.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "release/test_archive.h"
#include "tests/support_files.h"

namespace release {
namespace {

namespace fs = std::filesystem;
using testsupport::names_in;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using namespace release::testing;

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
