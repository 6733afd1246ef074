#pragma once

// Sends one of this process's standard streams to a file while an object
// lives, on POSIX and on Windows alike: through the C runtime's descriptors
// 1 and 2, which on Windows also set the process's standard handles. For
// tests inside the program's own process: the console lines it queued go
// out before each switch (waiting longer than the program's own exit does,
// for a busy machine), so that a line lands where the stream pointed when it
// was printed.

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "log/log.h"

namespace testsupport {

namespace capture_detail {
#ifdef _WIN32
inline int open_for_writing(const std::filesystem::path& file) {
  return ::_wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}
inline int dup(int fd) {
  return ::_dup(fd);
}
inline int dup2(int from, int to) {
  return ::_dup2(from, to);
}
inline int close(int fd) {
  return ::_close(fd);
}
#else
inline int open_for_writing(const std::filesystem::path& file) {
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}
inline int dup(int fd) {
  return ::dup(fd);
}
inline int dup2(int from, int to) {
  return ::dup2(from, to);
}
inline int close(int fd) {
  return ::close(fd);
}
#endif
}  // namespace capture_detail

// Sends one of this process's standard streams (1 for standard output, 2 for
// standard error) to a file while it lives. Throws when it cannot.
class CaptureStream {
 public:
  CaptureStream(int stream, const std::filesystem::path& file) : stream_(stream) {
    (void)logging::flush_console(std::chrono::seconds(30));
    std::fflush(nullptr);
    saved_ = capture_detail::dup(stream_);
    const int fd = capture_detail::open_for_writing(file);
    const bool redirected = saved_ >= 0 && fd >= 0 && capture_detail::dup2(fd, stream_) >= 0;
    if (fd >= 0) capture_detail::close(fd);
    if (!redirected) {
      if (saved_ >= 0) capture_detail::close(saved_);
      throw std::runtime_error("cannot redirect a standard stream to " + file.string());
    }
  }
  ~CaptureStream() {
    (void)logging::flush_console(std::chrono::seconds(30));
    std::fflush(nullptr);
    capture_detail::dup2(saved_, stream_);
    capture_detail::close(saved_);
  }
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

 private:
  int stream_;
  int saved_ = -1;
};

class CaptureStdout : public CaptureStream {
 public:
  explicit CaptureStdout(const std::filesystem::path& file) : CaptureStream(1, file) {}
};

class CaptureStderr : public CaptureStream {
 public:
  explicit CaptureStderr(const std::filesystem::path& file) : CaptureStream(2, file) {}
};

}  // namespace testsupport
