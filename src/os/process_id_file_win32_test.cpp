#include "os/process_id_file.h"

#include <windows.h>

#include <filesystem>
#include <optional>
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

// The file's text through a handle that shares reading alone, as cmd.exe
// reads "set /p id=< file"; nothing when it cannot be opened so.
std::optional<std::string> read_sharing_reading(const fs::path& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  char text[64];
  DWORD n = 0;
  const bool read = ::ReadFile(file, text, sizeof text, &n, nullptr);
  ::CloseHandle(file);
  if (!read) return std::nullopt;
  return std::string(text, n);
}

// While it is held the file names this process, can be read by a reader
// that shares reading alone, and can be neither removed nor renamed; once
// it is let go, it stays until it is removed.
TEST(WindowsProcessIdFile, HeldItNamesTheProcessAndCannotBeRemoved) {
  TempDir dir;
  const fs::path path = dir.path() / ".pid";
  const std::string id = std::to_string(::GetCurrentProcessId()) + "\r\n";
  {
    const ProcessIdFile held(path);
    EXPECT_EQ(read_sharing_reading(path), id);
    EXPECT_FALSE(::DeleteFileW(path.c_str()));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    std::error_code error;
    fs::rename(path, dir.path() / "moved", error);
    EXPECT_TRUE(error) << "renamed while held";
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_EQ(read_file(path), id);
  EXPECT_TRUE(::DeleteFileW(path.c_str()));
}

TEST(WindowsProcessIdFile, AnythingAtThePathIsLeftAlone) {
  TempDir dir;
  const fs::path path = dir.path() / ".pid";
  write_file(path, "4242\r\n");
  try {
    const ProcessIdFile held(path);
    ADD_FAILURE() << "created over an existing file";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
    EXPECT_EQ(e.path1(), path);
  }
  EXPECT_EQ(read_file(path), "4242\r\n");
  EXPECT_TRUE(::DeleteFileW(path.c_str())) << "the refused file is held";
}

}  // namespace
}  // namespace os
