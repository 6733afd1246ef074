#include "os/files.h"

#include <filesystem>
#include <optional>
#include <set>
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

TEST(CreateExclusive, WritesANewFileAndNeverReplacesOne) {
  TempDir dir;
  const fs::path file = dir.path() / "key";
  {
    FileDescriptor created = create_exclusive(file, 0600, ModeRule::kExact);
    write_all(created, std::string("key\0bytes", 9), file);
    close_checked(created, file);
    EXPECT_FALSE(created.is_open());
  }
  EXPECT_EQ(read_file(file), std::string("key\0bytes", 9));
  try {
    (void)create_exclusive(file, 0600, ModeRule::kExact);
    ADD_FAILURE() << "created over an existing file";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
    EXPECT_EQ(e.path1(), file);
  }
  EXPECT_EQ(read_file(file), std::string("key\0bytes", 9));

  const fs::path missing = dir.path() / "missing" / "key";
  try {
    (void)create_exclusive(missing, 0600, ModeRule::kExact);
    ADD_FAILURE() << "created in a missing directory";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(e.path1(), missing);
  }
}

TEST(Files, ReadsAtAnOffsetWithoutMovingAndAppends) {
  TempDir dir;
  const fs::path file = dir.path() / "data";
  write_file(file, "0123456789");
  {
    FileDescriptor log = open_for_appending(file, 0644);
    write_all(log, "ab", file);
  }
  FileDescriptor in = open_for_reading(file, Links::kRefuse);
  const FileStatus status = status_of(in, file);
  EXPECT_EQ(status.kind, FileKind::kRegular);
  EXPECT_EQ(status.size, 12u);
  char buffer[16] = {};
  ASSERT_EQ(read_some(in, buffer, 3, file), 3u);
  EXPECT_EQ(std::string(buffer, 3), "012");
  ASSERT_EQ(read_at(in, buffer, 4, 8, file), 4u);
  EXPECT_EQ(std::string(buffer, 4), "89ab");
  EXPECT_EQ(read_at(in, buffer, 4, 100, file), 0u);
  ASSERT_EQ(read_some(in, buffer, 3, file), 3u);
  EXPECT_EQ(std::string(buffer, 3), "345");

  EXPECT_EQ(kind_at(file), FileKind::kRegular);
  EXPECT_EQ(kind_at(dir.path()), FileKind::kDirectory);
  EXPECT_EQ(kind_at(dir.path() / "missing"), std::nullopt);
  try {
    (void)open_for_reading(dir.path() / "missing", Links::kFollow);
    ADD_FAILURE() << "opened a missing file";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
}  // namespace os
