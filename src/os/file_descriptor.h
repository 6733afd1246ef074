#pragma once

// An owned open file: a POSIX file descriptor, or on Windows a C runtime
// descriptor over the file's handle, so that both sides share one type and
// the layers above never see a platform's own handle. Movable, not copyable;
// one thread at a time.

#include <utility>

namespace os {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  // Gives up ownership, for a caller that closes the descriptor itself and
  // checks the result (see os::close_checked).
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace os
