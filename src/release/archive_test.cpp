#include "release/archive.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "release/test_archive.h"
#include "tests/support/support_files.h"

namespace release {
namespace {

namespace fs = std::filesystem;
using testsupport::names_in;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using namespace release::testing;

// The verdict on the last of a few entries, under one set of name rules.
struct Expected {
  EntryRules::Refusal refusal = EntryRules::Refusal::kNone;
  NameProblem problem = NameProblem::kNone;
  std::string part;  // Verdict::part, or Verdict::link_normal for kThroughSymlink
};

struct Item {
  Item(std::string name_, EntryRules::Type type_ = EntryRules::Type::kFile, std::string link_ = "")
      : name(std::move(name_)), type(type_), link(std::move(link_)) {}
  std::string name;
  EntryRules::Type type;
  std::string link;
};

TEST(EntryRules, RefusesNamesThatWindowsReadsAsAnotherPlace) {
  using R = EntryRules::Refusal;
  using P = NameProblem;
  using T = EntryRules::Type;
  const Expected ok;
  struct Case {
    std::vector<Item> before;
    Item item;
    Expected posix;
    Expected windows;
  };
  const Case cases[] = {
      // Refused under both: a release never holds these, and on Windows
      // they are absolute, on another drive or hide "..".
      {{},
       {"C:\\Windows\\x"},
       {R::kUnsafeName, P::kBackslash, "C:\\Windows\\x"},
       {R::kUnsafeName, P::kBackslash, "C:\\Windows\\x"}},
      {{},
       {"c:/x"},
       {R::kUnsafeName, P::kDriveLetter, "c:/x"},
       {R::kUnsafeName, P::kDriveLetter, "c:/x"}},
      {{},
       {"C:foo"},
       {R::kUnsafeName, P::kDriveLetter, "C:foo"},
       {R::kUnsafeName, P::kDriveLetter, "C:foo"}},
      {{},
       {"\\\\server\\share\\x"},
       {R::kUnsafeName, P::kBackslash, "\\\\server\\share\\x"},
       {R::kUnsafeName, P::kBackslash, "\\\\server\\share\\x"}},
      {{},
       {"\\foo"},
       {R::kUnsafeName, P::kBackslash, "\\foo"},
       {R::kUnsafeName, P::kBackslash, "\\foo"}},
      {{},
       {"a\\..\\..\\x"},
       {R::kUnsafeName, P::kBackslash, "a\\..\\..\\x"},
       {R::kUnsafeName, P::kBackslash, "a\\..\\..\\x"}},
      {{},
       {"l", T::kSymlink, "C:\\Windows"},
       {R::kUnsafeLinkTarget, P::kBackslash, "C:\\Windows"},
       {R::kUnsafeLinkTarget, P::kBackslash, "C:\\Windows"}},
      {{},
       {"l", T::kSymlink, "D:x"},
       {R::kUnsafeLinkTarget, P::kDriveLetter, "D:x"},
       {R::kUnsafeLinkTarget, P::kDriveLetter, "D:x"}},
      {{{"f"}},
       {"h", T::kHardLink, "a\\..\\f"},
       {R::kUnsafeLinkTarget, P::kBackslash, "a\\..\\f"},
       {R::kUnsafeLinkTarget, P::kBackslash, "a\\..\\f"}},
      // Ordinary names on Linux that Windows reads otherwise.
      {{}, {"bin/main.exe:evil"}, ok, {R::kUnsafeName, P::kColon, "main.exe:evil"}},
      {{}, {"bin/tool."}, ok, {R::kUnsafeName, P::kTrailingDotOrBlank, "tool."}},
      {{}, {"bin /tool"}, ok, {R::kUnsafeName, P::kTrailingDotOrBlank, "bin "}},
      {{}, {".../x"}, ok, {R::kUnsafeName, P::kTrailingDotOrBlank, "..."}},
      {{}, {"CON"}, ok, {R::kUnsafeName, P::kDeviceName, "CON"}},
      {{}, {"logs/nul.txt"}, ok, {R::kUnsafeName, P::kDeviceName, "nul.txt"}},
      {{}, {"Aux/x", T::kDirectory}, ok, {R::kUnsafeName, P::kDeviceName, "Aux"}},
      {{}, {"com1"}, ok, {R::kUnsafeName, P::kDeviceName, "com1"}},
      {{}, {"LPT9.tar.gz"}, ok, {R::kUnsafeName, P::kDeviceName, "LPT9.tar.gz"}},
      {{}, {"CON .txt"}, ok, {R::kUnsafeName, P::kDeviceName, "CON .txt"}},
      {{}, {"conout$"}, ok, {R::kUnsafeName, P::kDeviceName, "conout$"}},
      {{}, {"COM\xc2\xb9"}, ok, {R::kUnsafeName, P::kDeviceName, "COM\xc2\xb9"}},
      {{}, {"a<b"}, ok, {R::kUnsafeName, P::kForbiddenCharacter, "a<b"}},
      {{}, {"x/a|b"}, ok, {R::kUnsafeName, P::kForbiddenCharacter, "a|b"}},
      {{}, {"what?"}, ok, {R::kUnsafeName, P::kForbiddenCharacter, "what?"}},
      {{}, {"*"}, ok, {R::kUnsafeName, P::kForbiddenCharacter, "*"}},
      {{}, {"say\"hi\""}, ok, {R::kUnsafeName, P::kForbiddenCharacter, "say\"hi\""}},
      {{}, {"tab\tname"}, ok, {R::kUnsafeName, P::kForbiddenCharacter, "tab\tname"}},
      {{}, {"PROGRA~1/x"}, ok, {R::kUnsafeName, P::kShortName, "PROGRA~1"}},
      {{}, {"caf\xe9"}, ok, {R::kUnsafeName, P::kNotUtf8, "caf\xe9"}},
      {{}, {"a\xc0\xaf..\xc0\xafx"}, ok, {R::kUnsafeName, P::kNotUtf8, "a\xc0\xaf..\xc0\xafx"}},
      {{}, {"d/\xed\xa0\x80"}, ok, {R::kUnsafeName, P::kNotUtf8, "d/\xed\xa0\x80"}},
      {{}, {"cut\xc3"}, ok, {R::kUnsafeName, P::kNotUtf8, "cut\xc3"}},
      {{}, {"l", T::kSymlink, "\xff"}, ok, {R::kUnsafeLinkTarget, P::kNotUtf8, "\xff"}},
      {{}, {"l", T::kSymlink, "NUL"}, ok, {R::kUnsafeLinkTarget, P::kDeviceName, "NUL"}},
      {{}, {"d/l", T::kSymlink, "../x:y"}, ok, {R::kUnsafeLinkTarget, P::kColon, "x:y"}},
      // Names close to those, fine under both.
      {{}, {"COM10"}, ok, ok},
      {{}, {"console.log"}, ok, ok},
      {{}, {"nullify"}, ok, ok},
      {{}, {"LPT"}, ok, ok},
      {{}, {"backup~old.txt"}, ok, ok},
      {{}, {".hidden"}, ok, ok},
      {{}, {"Zo\xc3\xab \xc3\x85str\xc3\xb6m/\xf0\x9f\x93\xa6"}, ok, ok},
      {{}, {"./bin/./x."}, ok, {R::kUnsafeName, P::kTrailingDotOrBlank, "x."}},
      {{},
       {"l", T::kSymlink, "../.."},
       {R::kSymlinkOutside, P::kNone, ""},
       {R::kSymlinkOutside, P::kNone, ""}},
      // Through a symbolic link of the archive; Windows does not tell "alias"
      // from "ALIAS".
      {{{"real/", T::kDirectory}, {"alias", T::kSymlink, "real"}},
       {"alias/x"},
       {R::kThroughSymlink, P::kNone, "alias"},
       {R::kThroughSymlink, P::kNone, "alias"}},
      {{{"d/real/", T::kDirectory}, {"d/alias", T::kSymlink, "real"}},
       {"d/alias/deeper/x"},
       {R::kThroughSymlink, P::kNone, "d/alias"},
       {R::kThroughSymlink, P::kNone, "d/alias"}},
      {{{"real/", T::kDirectory}, {"alias", T::kSymlink, "real"}},
       {"ALIAS/x"},
       ok,
       {R::kThroughSymlink, P::kNone, "ALIAS"}},
      // A directory unpacked in the link's place replaces the link.
      {{{"real/", T::kDirectory}, {"alias", T::kSymlink, "real"}, {"alias/", T::kDirectory}},
       {"alias/x"},
       ok,
       ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item.name + " -> " + c.item.link);
    for (const auto& [names, expected] :
         {std::pair{NameRules::kPosix, c.posix}, std::pair{NameRules::kWindows, c.windows}}) {
      SCOPED_TRACE(names == NameRules::kPosix ? "POSIX names" : "Windows names");
      EntryRules rules(names);
      for (const Item& item : c.before) {
        ASSERT_EQ(rules.check(item.name, item.type, item.link).refusal, EntryRules::Refusal::kNone)
            << item.name;
      }
      const EntryRules::Verdict verdict = rules.check(c.item.name, c.item.type, c.item.link);
      EXPECT_EQ(verdict.refusal, expected.refusal);
      EXPECT_EQ(verdict.name_problem, expected.problem);
      EXPECT_EQ(expected.refusal == EntryRules::Refusal::kThroughSymlink ? verdict.link_normal
                                                                         : verdict.part,
                expected.part);
    }
  }
}

TEST(UnpackTarGz, RefusesEntriesThatLeaveTheTree) {
  TempDir dir;
  // An absolute path; on Windows one on a drive, as "C:/...".
  const std::string outside = (dir.path() / "outside").generic_string();
  const bool windows = kNativeNameRules == NameRules::kWindows;
  const std::string absolute_name =
      windows ? "its name starts with the drive letter \"" + outside.substr(0, 2) + "\""
              : "its name is absolute";
  const std::string absolute_hard_link =
      windows ? "its link target starts with the drive letter \"" + outside.substr(0, 2) + "\""
              : "its hard link target is absolute";
  struct Case {
    std::vector<Entry> entries;  // the last one is refused
    std::string name;            // as the message shows it
    std::string reason;
  };
  const Case cases[] = {
      {{file(outside, "x")}, outside, absolute_name},
      {{file("C:outside", "x")}, "C:outside", "its name starts with the drive letter \"C:\""},
      {{symlink("windows", "C:/Windows")},
       "windows",
       "its link target starts with the drive letter \"C:\""},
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
      {{hardlink("h", outside)}, "h", absolute_hard_link},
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
}

TEST(UnpackTarGz, NeverWritesThroughALink) {
  TempDir dir;
  const fs::path archive = dir.path() / "update.tar.gz";
  write_tar_gz(archive, {directory("real/"), symlink("alias", "real"), file("alias/x", "x")});
  try {
    unpack_tar_gz(archive, dir.path() / "new");
    ADD_FAILURE() << "unpacked";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(std::string(e.what()), "refusing the entry \"alias/x\" of the update archive " +
                                         archive.string() +
                                         ": its name leads through the symbolic link \"alias\"");
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"update.tar.gz"});
}

// Later entries take the place of earlier ones: a file gives way to a
// directory that a later entry lies in. A file never takes a directory's
// place (that would drop what the directory holds).
TEST(UnpackTarGz, LaterEntriesReplaceEarlierFilesButNoDirectory) {
  TempDir dir;
  const fs::path archive = dir.path() / "update.tar.gz";
  write_tar_gz(archive, {file("a", "first"), file("a/b", "second")});
  unpack_tar_gz(archive, dir.path() / "new");
  EXPECT_EQ(read_file(dir.path() / "new" / "a" / "b"), "second");

  const fs::path refused = dir.path() / "refused.tar.gz";
  write_tar_gz(refused, {directory("d/"), file("d/x", "x"), file("d", "file")});
  try {
    unpack_tar_gz(refused, dir.path() / "other");
    ADD_FAILURE() << "unpacked";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(std::string(e.what()), "refusing the entry \"d\" of the update archive " +
                                         refused.string() +
                                         ": a directory of that name came before it");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "other"));
}

// Names that only Windows reads otherwise are refused where the tree is
// unpacked on Windows, and unpacked elsewhere.
TEST(UnpackTarGz, JudgesNamesByTheSystemItRunsOn) {
  TempDir dir;
  const fs::path archive = dir.path() / "update.tar.gz";
  write_tar_gz(archive, {file("main.exe", "program"), file("main.exe:evil", "stream")});
  const fs::path out = dir.path() / "new";
  if (kNativeNameRules == NameRules::kWindows) {
    try {
      unpack_tar_gz(archive, out);
      ADD_FAILURE() << "unpacked";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(std::string(e.what()),
                "refusing the entry \"main.exe:evil\" of the update archive " + archive.string() +
                    ": its name holds \":\" in \"main.exe:evil\", a drive or data stream on "
                    "Windows");
    }
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"update.tar.gz"});
  } else {
    unpack_tar_gz(archive, out);
    EXPECT_EQ(names_in(out), (std::set<std::string>{"main.exe", "main.exe:evil"}));
    EXPECT_EQ(read_file(out / "main.exe"), "program");
  }
}

// Install directories hold the user's name, which need not be ASCII.
TEST(UnpackTarGz, UnpacksBelowADirectoryNamedOutsideAscii) {
  TempDir dir;
  const fs::path archive = dir.path() / "update.tar.gz";
  write_tar_gz(archive,
               {directory("bin/"), file("bin/main", "program"), hardlink("bin/copy", "bin/main")});
  const fs::path home = dir.path() / fs::path(u8"Zo\u00eb \u00c5str\u00f6m");
  fs::create_directory(home);
  unpack_tar_gz(archive, home / "new");
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"update.tar.gz", home.filename().string()}));
  EXPECT_EQ(names_in(home / "new" / "bin"), (std::set<std::string>{"copy", "main"}));
  EXPECT_EQ(read_file(home / "new" / "bin" / "copy"), "program");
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
