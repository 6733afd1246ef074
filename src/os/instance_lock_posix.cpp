#include "os/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace os {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kLockFileMode = 0644;
// A process ID in decimal and a line feed, and some room.
constexpr std::size_t kMaxLockText = 32;

[[noreturn]] void throw_errno(const char* what, const fs::path& path, int error = errno) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Never waits for a named pipe or a device; never follows a link, nor makes
// the file the controlling terminal.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// The lock file opened for writing, or for reading alone when the system
// lets this user read it only (a file made by a copy under another user,
// say root's service beside a desktop session): flock(2) locks either way.
FileDescriptor open_lock_file(const fs::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | kOpenFlags, kLockFileMode));
  if (!file.is_open() && errno == EACCES)
    file = FileDescriptor(::open(path.c_str(), O_RDONLY | kOpenFlags));
  if (!file.is_open()) {
    if (errno == ELOOP) throw_errno("cannot open the lock file, a symbolic link", path);
    throw_errno("cannot open the lock file", path);
  }
  return file;
}

// The holder named by the file, when that process exists.
std::optional<long> holder_of(const FileDescriptor& file) {
  char text[kMaxLockText];
  const ssize_t n = ::pread(file.get(), text, sizeof text, 0);
  if (n <= 0) return {};
  const std::optional<long> pid =
      parse_lock_holder(std::string_view(text, static_cast<std::size_t>(n)));
  if (!pid || static_cast<pid_t>(*pid) != *pid) return {};
  // A holder that could not write its own ID leaves an earlier holder's.
  if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno != EPERM) return {};
  return pid;
}

// The process ID, whole: written from the start, then the rest of an
// earlier, longer text cut off, so that a reader meanwhile sees one ID up to
// its line feed.
void write_holder(const FileDescriptor& file, const fs::path& path) {
  const std::string text = std::to_string(::getpid()) + "\n";
  ssize_t n = 0;
  do {
    n = ::pwrite(file.get(), text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw_errno("cannot write the lock file", path);
  if (static_cast<std::size_t>(n) != text.size()) {
    throw_errno("cannot write the lock file", path, ENOSPC);
  }
  if (::ftruncate(file.get(), static_cast<off_t>(text.size())) != 0) {
    throw_errno("cannot write the lock file", path);
  }
}

}  // namespace

InstanceLock::InstanceLock(const fs::path& path) : file_(open_lock_file(path)) {
  struct stat st {};
  if (::fstat(file_.get(), &st) != 0) throw_errno("cannot examine the lock file", path);
  if (!S_ISREG(st.st_mode)) throw_errno("cannot use the lock file, no regular file", path, EINVAL);
  int locked = 0;
  do {
    locked = ::flock(file_.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) throw LockHeldError(path, holder_of(file_));
    throw_errno("cannot lock the lock file", path);
  }
  // Only a file of this user's own, with this one name, is written: a hard
  // link placed by someone else could lead the write anywhere.
  const int access = ::fcntl(file_.get(), F_GETFL) & O_ACCMODE;
  if (access != O_RDWR || st.st_uid != ::geteuid() || st.st_nlink != 1) return;
  if ((st.st_mode & 07777) != kLockFileMode && ::fchmod(file_.get(), kLockFileMode) != 0) {
    throw_errno("cannot set the permissions of the lock file", path);
  }
  write_holder(file_, path);
}

}  // namespace os
