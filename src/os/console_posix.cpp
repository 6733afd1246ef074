#include "os/console.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace os {
namespace {

std::size_t write_all_to(int fd, std::string_view data) noexcept {
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

}  // namespace

std::size_t write_record(StandardStream stream, std::string_view record) noexcept {
  return write_all_to(stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO, record);
}

std::size_t write_record(const FileDescriptor& file, std::string_view record) noexcept {
  return write_all_to(file.get(), record);
}

void prepare_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor: this one, since those below it
    // are open by now.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != -1 && opened != fd) {
      (void)::dup2(opened, fd);
      ::close(opened);
    }
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGPIPE, &ignore, nullptr);
}

void call_in_forked_children(void (*handler)()) {
  (void)::pthread_atfork(nullptr, nullptr, handler);
}

}  // namespace os
