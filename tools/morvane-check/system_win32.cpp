#include <windows.h>

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include "os/wide_win32.h"
#include "tools/morvane-check/system.h"

namespace morvane_check {

namespace fs = std::filesystem;

std::string append_problem(const fs::path& file) {
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (fs::exists(status)) {
    if (!fs::is_regular_file(status)) return "it is not a regular file";
    // Opened as the program opens it, to append, and closed unchanged.
    const HANDLE handle = ::CreateFileW(file.c_str(), FILE_APPEND_DATA,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return os::win32::last_error().message();
    ::CloseHandle(handle);
    return {};
  }
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (!fs::is_directory(dir, ec)) return "its directory does not exist";
  // Whether a file may be made in it is known only by making one, which
  // this check does not: the directory's existence must do.
  return {};
}

bool is_executable(const fs::path& file) {
  // Windows runs files by their extension.
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  constexpr std::array<const char*, 4> kRunnable = {".exe", ".com", ".bat", ".cmd"};
  if (std::find(kRunnable.begin(), kRunnable.end(), extension) == kRunnable.end()) return false;
  std::error_code ec;
  return fs::is_regular_file(file, ec);
}

void kill_process_group(long group) {
  // The engine itself; what it started ends with the job object the
  // process layer runs it in.
  if (group <= 0) return;
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(group));
  if (process == nullptr) return;
  (void)::TerminateProcess(process, 1);
  ::CloseHandle(process);
}

}  // namespace morvane_check
