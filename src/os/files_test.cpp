#include "os/files.h"

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/support/support_files.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

TEST(PrivateDirectory, IsNewEachTimeAndNamedAfterItsPrefix) {
  TempDir dir;
  const fs::path first = make_private_directory(dir.path(), ".release.unpack-");
  const fs::path second = make_private_directory(dir.path(), ".release.unpack-");
  EXPECT_NE(first, second);
  for (const fs::path& made : {first, second}) {
    SCOPED_TRACE(made.string());
    EXPECT_EQ(made.parent_path(), dir.path());
    EXPECT_EQ(made.filename().string().rfind(".release.unpack-", 0), 0u);
    EXPECT_EQ(made.filename().string().size(), std::string(".release.unpack-").size() + 6);
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_TRUE(fs::is_empty(made));
  }
  try {
    (void)make_private_directory(dir.path() / "missing", "x-");
    ADD_FAILURE() << "made a directory in a missing one";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

TEST(RenameDirectory, TakesThePlaceOfNothingOrAnEmptyDirectoryOnly) {
  TempDir dir;
  const auto staged = [&](const std::string& content) {
    const fs::path made = make_private_directory(dir.path(), ".staged-");
    testsupport::write_file(made / "file", content);
    return made;
  };
  const fs::path absent = dir.path() / "absent";
  rename_directory(staged("one"), absent);
  EXPECT_EQ(testsupport::read_file(absent / "file"), "one");

  const fs::path empty = dir.path() / "empty";
  fs::create_directory(empty);
  rename_directory(staged("two"), empty);
  EXPECT_EQ(testsupport::read_file(empty / "file"), "two");

  // A directory in use stays as it is, and so does what was to replace it.
  const fs::path from = staged("three");
  try {
    rename_directory(from, absent);
    ADD_FAILURE() << "renamed over a directory with contents";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::directory_not_empty);
    EXPECT_EQ(e.path1(), from);
    EXPECT_EQ(e.path2(), absent);
  }
  EXPECT_EQ(testsupport::read_file(absent / "file"), "one");
  EXPECT_EQ(testsupport::read_file(from / "file"), "three");
  EXPECT_EQ(testsupport::names_in(dir.path()),
            (std::set<std::string>{"absent", "empty", from.filename().string()}));
}

}  // namespace
}  // namespace os
