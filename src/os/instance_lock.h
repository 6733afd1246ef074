#pragma once

// An exclusive lock on a file, held by one process at a time for as long as
// the InstanceLock lives: the program holds one for its base directory, so
// that a second copy started on the same configuration sees the first and
// ends. The system releases the lock with the last handle of the file, so
// also when the process is killed; the handle is never inherited by a child
// process (close-on-exec; on Windows not inheritable), so that a child that
// outlives the program, such as the update script, never keeps it.
//
// The file holds the holder's process ID in decimal and a line feed, for the
// message of a copy that finds the lock taken; the file itself is never
// removed or truncated before the lock is held. On POSIX systems the lock is
// flock(2) on a file opened without following a symbolic link; a file with
// more than one name (a hard link) or of another user is locked but never
// written. On Windows it is LockFileEx on a byte far beyond the file's text,
// so that the text stays readable for others, on a handle that lets nobody
// delete or rename the file while it is open.
//
// One thread at a time per object; different objects are independent.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "os/file_descriptor.h"

namespace os {

// The lock is held by another process. what() names the file.
class LockHeldError : public std::runtime_error {
 public:
  LockHeldError(const std::filesystem::path& file, std::optional<long> holder);

  [[nodiscard]] const std::filesystem::path& file() const noexcept { return file_; }
  // The holder's process ID as its file gives it, when that names a process
  // that exists.
  [[nodiscard]] std::optional<long> holder() const noexcept { return holder_; }

 private:
  std::filesystem::path file_;
  std::optional<long> holder_;
};

class InstanceLock {
 public:
  // Opens `path`, creating it (mode 0644, exactly) when it is absent, takes
  // the lock without waiting and writes the process ID into the file. Throws
  // LockHeldError when another process holds the lock, and
  // std::filesystem::filesystem_error naming the file when it cannot be
  // opened or created, is a symbolic link
  // (std::errc::too_many_symbolic_link_levels) or no regular file, or cannot
  // be locked.
  explicit InstanceLock(const std::filesystem::path& path);
  ~InstanceLock() = default;
  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  FileDescriptor file_;
};

// The process ID that the lock file `text` holds: decimal digits up to a
// line feed (or the end); nothing for anything else.
[[nodiscard]] std::optional<long> parse_lock_holder(std::string_view text);

}  // namespace os
