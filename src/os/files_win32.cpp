#include "os/files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>
#include <type_traits>

#include "os/wide_win32.h"

namespace os {
namespace {

namespace fs = std::filesystem;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

[[noreturn]] void throw_error(const char* what, const fs::path& path, std::error_code error) {
  throw fs::filesystem_error(what, path, error);
}

[[noreturn]] void throw_last(const char* what, const fs::path& path) {
  throw_error(what, path, win32::last_error());
}

HANDLE handle_of(const FileDescriptor& file) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(file.get()));
}

// Hands `handle` to the C runtime as a descriptor that owns it; on failure
// the handle is closed.
FileDescriptor adopt(HANDLE handle, int flags, const char* what, const fs::path& path) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (fd < 0) {
    const int error = errno;
    ::CloseHandle(handle);
    throw_error(what, path, std::error_code(error, std::generic_category()));
  }
  return FileDescriptor(fd);
}

// Permission bits mean one thing on Windows: without the owner's write bit
// the file is read-only.
DWORD attributes_for(FileMode mode) {
  return (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

std::optional<FileKind> kind_of(HANDLE handle, std::uint64_t* size) {
  switch (::GetFileType(handle)) {
    case FILE_TYPE_PIPE:
      return FileKind::kNamedPipe;
    case FILE_TYPE_CHAR:
      return FileKind::kDevice;
    case FILE_TYPE_DISK:
      break;
    default:
      return FileKind::kOther;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  if (size != nullptr) {
    *size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::kDirectory;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return FileKind::kDevice;
  return FileKind::kRegular;
}

bool is_symbolic_link(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return false;
  }
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

DWORD chunk_of(std::size_t size) {
  return size > 0x7fffffffU ? 0x7fffffffU : static_cast<DWORD>(size);
}

}  // namespace

FileDescriptor open_for_reading(const fs::path& path, Links links) {
  // Backup semantics let a directory be opened, as on POSIX systems.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (links == Links::kRefuse) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_last("cannot open", path);
  if (links == Links::kRefuse && is_symbolic_link(handle)) {
    ::CloseHandle(handle);
    throw_error("cannot open", path,
                std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  return adopt(handle, _O_RDONLY, "cannot open", path);
}

FileDescriptor open_for_appending(const fs::path& path, FileMode mode) {
  const HANDLE handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll,
                                      nullptr, OPEN_ALWAYS, attributes_for(mode), nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_last("cannot open", path);
  return adopt(handle, _O_WRONLY | _O_APPEND, "cannot open", path);
}

FileDescriptor create_exclusive(const fs::path& path, FileMode mode, ModeRule) {
  // CREATE_NEW fails on anything at the path, a symbolic link included. No
  // umask on Windows: both rules give the same file.
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, kShareAll, nullptr,
                                      CREATE_NEW, attributes_for(mode), nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_last("cannot create", path);
  return adopt(handle, _O_WRONLY, "cannot create", path);
}

FileStatus status_of(const FileDescriptor& file, const fs::path& path) {
  FileStatus status;
  const std::optional<FileKind> kind = kind_of(handle_of(file), &status.size);
  if (!kind) throw_last("cannot read", path);
  status.kind = *kind;
  return status;
}

std::optional<FileKind> kind_at(const fs::path& path) noexcept {
  // No access asked: only what the file is.
  const HANDLE handle = ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  const std::optional<FileKind> kind = kind_of(handle, nullptr);
  ::CloseHandle(handle);
  return kind;
}

std::size_t read_some(const FileDescriptor& file, char* buffer, std::size_t size,
                      const fs::path& path) {
  DWORD n = 0;
  if (!::ReadFile(handle_of(file), buffer, chunk_of(size), &n, nullptr)) {
    // A pipe whose writer closed its end: the end of the data.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
    throw_last("cannot read", path);
  }
  return n;
}

std::size_t read_at(const FileDescriptor& file, char* buffer, std::size_t size,
                    std::uint64_t offset, const fs::path& path) {
  const HANDLE handle = handle_of(file);
  // A read at an offset moves the position of a synchronous handle: put it
  // back afterwards.
  LARGE_INTEGER position{};
  if (!::SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT)) {
    throw_last("cannot read", path);
  }
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const bool ok = ::ReadFile(handle, buffer, chunk_of(size), &n, &at) != 0;
  const DWORD error = ::GetLastError();
  ::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
  if (!ok) {
    if (error == ERROR_HANDLE_EOF) return 0;
    throw_error("cannot read", path, win32::error_of(error));
  }
  return n;
}

void write_all(const FileDescriptor& file, std::string_view bytes, const fs::path& path) {
  const HANDLE handle = handle_of(file);
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(handle, bytes.data(), chunk_of(bytes.size()), &n, nullptr)) {
      throw_last("cannot write", path);
    }
    bytes.remove_prefix(n);
  }
}

void sync(const FileDescriptor& file, const fs::path& path) {
  if (!::FlushFileBuffers(handle_of(file))) throw_last("cannot flush", path);
}

void close_checked(FileDescriptor& file, const fs::path& path) {
  if (::_close(file.release()) != 0) {
    throw_error("cannot close", path, std::error_code(errno, std::generic_category()));
  }
}

void sync_directory(const fs::path& directory) {
  // Windows flushes no directory by itself; replace_file writes its rename
  // through instead. Only check that the directory is there.
  const DWORD attributes = ::GetFileAttributesW(directory.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    throw_last("cannot open the directory to flush it", directory);
  }
}

void replace_file(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw fs::filesystem_error("cannot rename", from, to, win32::last_error());
  }
}

void rename_directory(const fs::path& from, const fs::path& to) {
  // Windows renames nothing over a directory: an empty one is removed first
  // (RemoveDirectoryW removes only an empty one), then the rename is made
  // without replacing, so that what appears at `to` meanwhile stays.
  if (!::RemoveDirectoryW(to.c_str())) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_DIR_NOT_EMPTY) {
      throw fs::filesystem_error("cannot rename", from, to,
                                 std::make_error_code(std::errc::directory_not_empty));
    }
  }
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    throw fs::filesystem_error("cannot rename", from, to, win32::last_error());
  }
}

fs::path make_private_directory(const fs::path& parent, std::string_view prefix) {
  // A directory made by its user is open only to that user (and to the
  // administrators) by the default security of the user's own directories.
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Nothing with a destructor in a thread_local: the Windows build's
  // runtime runs it after freeing the thread's storage for it.
  static_assert(std::is_trivially_destructible_v<std::mt19937_64>);
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, sizeof kChars - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += kChars[pick(generator)];
    const fs::path candidate = parent / name;
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
    if (::GetLastError() != ERROR_ALREADY_EXISTS)
      throw_last("cannot create a directory", candidate);
  }
  throw_error("cannot create a directory", parent / prefix,
              std::make_error_code(std::errc::file_exists));
}

void remove_file_quietly(const fs::path& path) noexcept {
  (void)::DeleteFileW(path.c_str());
}

}  // namespace os
