#include "os/files.h"

#include <windows.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "os/atomic_file.h"
#include "os/console.h"
#include "os/environment.h"
#include "tests/support/support_files.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// What is there is never replaced: files_test.cpp.
TEST(CreateExclusive, WithoutTheOwnersWriteBitTheFileIsReadOnly) {
  TempDir dir;
  // Without the owner's write bit the file is read-only.
  const fs::path read_only = dir.path() / "read-only";
  { const FileDescriptor created = create_exclusive(read_only, 0444, ModeRule::kLessUmask); }
  EXPECT_NE(::GetFileAttributesW(read_only.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  fs::permissions(read_only, fs::perms::owner_write, fs::perm_options::add);
}

TEST(WindowsFiles, AnOpenDestinationIsReplacedOnceItIsClosed) {
  TempDir dir;
  const fs::path file = dir.path() / "timestamp.json";
  write_file(file, "old");
  {
    // MoveFileExW cannot replace a file someone has open: the replacement
    // fails, leaving the old file and no temporary one.
    FileDescriptor reader = open_for_reading(file, Links::kFollow);
    EXPECT_THROW(write_file_atomically(file, "new"), fs::filesystem_error);
    EXPECT_EQ(read_file(file), "old");
    EXPECT_EQ(testsupport::names_in(dir.path()), std::set<std::string>{"timestamp.json"});
  }
  write_file_atomically(file, "new");
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(testsupport::names_in(dir.path()), std::set<std::string>{"timestamp.json"});
}

TEST(WindowsConsole, WritesWholeRecordsToFiles) {
  TempDir dir;
  const fs::path file = dir.path() / "log";
  {
    FileDescriptor log = open_for_appending(file, 0644);
    EXPECT_EQ(write_record(log, "INFO: one\n"), 10u);
    EXPECT_EQ(write_record(log, "INFO: two\n"), 10u);
  }
  EXPECT_EQ(read_file(file), "INFO: one\nINFO: two\n");
  EXPECT_EQ(write_record(FileDescriptor(), "lost\n"), 0u);
}

TEST(WindowsEnvironment, ReadsVariablesInUtf8AndFindsTheExecutable) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"MORVANE_TEST_VALUE", L"gr\u00fc\u00dfe \u4e2d"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"MORVANE_TEST_EMPTY", L""));
  EXPECT_EQ(environment_variable("MORVANE_TEST_VALUE"),
            "gr\xc3\xbc\xc3\x9f"
            "e \xe4\xb8\xad");
  EXPECT_EQ(environment_variable("MORVANE_TEST_EMPTY"), "");
  EXPECT_EQ(environment_variable("MORVANE_TEST_UNSET"), std::nullopt);
  std::wstring long_value(5000, L'x');
  ASSERT_TRUE(::SetEnvironmentVariableW(L"MORVANE_TEST_LONG", long_value.c_str()));
  EXPECT_EQ(environment_variable("MORVANE_TEST_LONG"), std::string(5000, 'x'));

  const fs::path exe = executable_path();
  EXPECT_EQ(exe.filename(), "morvane_os_tests.exe");
  EXPECT_TRUE(exe.is_absolute());
}

}  // namespace
}  // namespace os
