#include "os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace os {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(const char* what, const fs::path& path, int error = errno) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISFIFO(mode)) return FileKind::kNamedPipe;
  if (S_ISSOCK(mode)) return FileKind::kSocket;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::kDevice;
  return FileKind::kOther;
}

}  // namespace

FileDescriptor open_for_reading(const fs::path& path, Links links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
  FileDescriptor file(::open(path.c_str(), flags));
  if (!file.is_open()) throw_errno("cannot open", path);
  return file;
}

FileDescriptor open_for_appending(const fs::path& path, FileMode mode) {
  FileDescriptor file(::open(path.c_str(),
                             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                             static_cast<mode_t>(mode)));
  if (!file.is_open()) throw_errno("cannot open", path);
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags != -1) (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

FileDescriptor create_exclusive(const fs::path& path, FileMode mode, ModeRule rule) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             static_cast<mode_t>(mode)));
  if (!file.is_open()) throw_errno("cannot create", path);
  if (rule == ModeRule::kExact && ::fchmod(file.get(), static_cast<mode_t>(mode)) != 0) {
    const int error = errno;
    file = FileDescriptor();
    ::unlink(path.c_str());
    throw_errno("cannot set the permissions of", path, error);
  }
  return file;
}

FileStatus status_of(const FileDescriptor& file, const fs::path& path) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw_errno("cannot read", path);
  return {kind_of(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

std::optional<FileKind> kind_at(const fs::path& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return kind_of(st.st_mode);
}

std::size_t read_some(const FileDescriptor& file, char* buffer, std::size_t size,
                      const fs::path& path) {
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_errno("cannot read", path);
  }
}

std::size_t read_at(const FileDescriptor& file, char* buffer, std::size_t size,
                    std::uint64_t offset, const fs::path& path) {
  for (;;) {
    const ssize_t n = ::pread(file.get(), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_errno("cannot read", path);
  }
}

void write_all(const FileDescriptor& file, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync(const FileDescriptor& file, const fs::path& path) {
  if (::fsync(file.get()) != 0) throw_errno("cannot flush", path);
}

void close_checked(FileDescriptor& file, const fs::path& path) {
  if (::close(file.release()) != 0) throw_errno("cannot close", path);
}

void sync_directory(const fs::path& directory) {
  const FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.is_open()) throw_errno("cannot open the directory to flush it", directory);
  // Some file systems cannot flush a directory; the rename is done anyway.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) {
    throw_errno("cannot flush the directory", directory);
  }
}

void replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw fs::filesystem_error("cannot rename", from, to,
                               std::error_code(errno, std::generic_category()));
  }
}

void rename_directory(const fs::path& from, const fs::path& to) {
  // rename() replaces an empty directory in one step and refuses any other.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int error = errno == EEXIST ? ENOTEMPTY : errno;
    throw fs::filesystem_error("cannot rename", from, to,
                               std::error_code(error, std::generic_category()));
  }
}

fs::path make_private_directory(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / prefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw_errno("cannot create a directory", parent / prefix);
  }
  return fs::path(pattern);
}

void remove_file_quietly(const fs::path& path) noexcept {
  (void)::unlink(path.c_str());
}

}  // namespace os
