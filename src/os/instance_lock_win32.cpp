#include "os/instance_lock.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "os/wide_win32.h"

namespace os {
namespace {

namespace fs = std::filesystem;

// The locked byte: far beyond any text the file holds, so that reading the
// holder's ID is never refused by the lock.
constexpr DWORD kLockOffsetHigh = 0x40000000;
constexpr DWORD kMaxLockText = 32;

[[noreturn]] void throw_error(const char* what, const fs::path& path, std::error_code error) {
  throw fs::filesystem_error(what, path, error);
}

HANDLE handle_of(const FileDescriptor& file) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(file.get()));
}

bool is_link(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  return ::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
         (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The lock file, created when absent. Not inheritable (no security
// attributes); others may read and write it but neither delete nor rename
// it while it is open; a reparse point is opened as itself and refused.
FileDescriptor open_lock_file(const fs::path& path) {
  const HANDLE handle = ::CreateFileW(
      path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw_error("cannot open the lock file", path, win32::last_error());
  }
  if (is_link(handle)) {
    ::CloseHandle(handle);
    throw_error("cannot open the lock file, a symbolic link", path,
                std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::CloseHandle(handle);
    throw_error("cannot use the lock file, no regular file", path,
                std::make_error_code(std::errc::invalid_argument));
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    const int error = errno;
    ::CloseHandle(handle);
    throw_error("cannot open the lock file", path, std::error_code(error, std::generic_category()));
  }
  return FileDescriptor(fd);
}

std::optional<long> holder_of(HANDLE handle) {
  char text[kMaxLockText];
  OVERLAPPED at{};  // from the start
  DWORD n = 0;
  if (!::ReadFile(handle, text, sizeof text, &n, &at) || n == 0) return {};
  return parse_lock_holder(std::string_view(text, n));
}

void write_holder(HANDLE handle, const fs::path& path) {
  const std::string text = std::to_string(::GetCurrentProcessId()) + "\n";
  OVERLAPPED at{};
  DWORD n = 0;
  if (!::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &n, &at) ||
      n != text.size()) {
    throw_error("cannot write the lock file", path, win32::last_error());
  }
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(text.size());
  if (!::SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle)) {
    throw_error("cannot write the lock file", path, win32::last_error());
  }
}

}  // namespace

InstanceLock::InstanceLock(const fs::path& path) : file_(open_lock_file(path)) {
  const HANDLE handle = handle_of(file_);
  OVERLAPPED range{};
  range.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      throw LockHeldError(path, holder_of(handle));
    }
    throw_error("cannot lock the lock file", path, win32::error_of(error));
  }
  write_holder(handle, path);
}

}  // namespace os
