#include "os/process_id_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "os/wide_win32.h"

namespace os {

namespace fs = std::filesystem;

// The file is written through a first handle and then held by a second one
// that may only read: a reader that shares reading alone is refused while
// any handle of the file may write (Wine's cmd.exe opens "<" so). Both
// handles let others read and write but not delete, and the second is opened
// before the first is closed, so that the file is held from the moment it
// exists. Neither is inheritable (no security attributes).
ProcessIdFile::ProcessIdFile(const fs::path& path) {
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const HANDLE writer = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShare, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (writer == INVALID_HANDLE_VALUE) {
    throw fs::filesystem_error("cannot create", path, win32::last_error());
  }
  const std::string text = std::to_string(::GetCurrentProcessId()) + "\r\n";
  const char* failed = nullptr;
  std::error_code error;
  DWORD written = 0;
  HANDLE holder = INVALID_HANDLE_VALUE;
  int fd = -1;
  if (!::WriteFile(writer, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size()) {
    failed = "cannot write";
    error = win32::last_error();
  } else if (holder = ::ReOpenFile(writer, GENERIC_READ, kShare, 0);
             holder == INVALID_HANDLE_VALUE) {
    failed = "cannot hold";
    error = win32::last_error();
  } else if (fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(holder), _O_RDONLY); fd < 0) {
    failed = "cannot hold";
    error = std::error_code(errno, std::generic_category());
  }
  ::CloseHandle(writer);
  if (failed == nullptr) {
    file_ = FileDescriptor(fd);
    return;
  }
  if (holder != INVALID_HANDLE_VALUE) ::CloseHandle(holder);
  ::DeleteFileW(path.c_str());
  throw fs::filesystem_error(failed, path, error);
}

}  // namespace os
