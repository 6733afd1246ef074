#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "os/wide_win32.h"
#include "tools/morvane-repo/files.h"

namespace morvane_repo {

namespace fs = std::filesystem;

std::optional<unsigned> mode_open_to_others(const fs::path&) {
  return std::nullopt;
}

void check_own_file(const os::FileDescriptor&, const fs::path&) {}

DirectoryLock::DirectoryLock(const fs::path& dir) {
  // Every publisher run asks to write to the directory and lets nobody else
  // do so while it holds it open; readers and the files in it are not
  // affected. Backup semantics let a directory be opened.
  const HANDLE handle =
      ::CreateFileW(dir.c_str(), FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
      throw PublishError(dir.string() + ": another morvane-repo is working on this repository");
    }
    throw PublishError(dir.string() + ": cannot lock: " + os::win32::error_of(error).message());
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY);
  if (fd < 0) {
    ::CloseHandle(handle);
    throw PublishError(dir.string() + ": cannot lock: too many open files");
  }
  fd_ = os::FileDescriptor(fd);
}

}  // namespace morvane_repo
