#include "os/service_notify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "os/file_descriptor.h"

namespace os {
namespace {

using Clock = std::chrono::steady_clock;

using Descriptor = os::FileDescriptor;

[[noreturn]] void fail(const std::string& socket, const std::string& what, int error) {
  throw NotifyError(
      fmt::format("notification socket {}: {}: {}", socket, what, std::strerror(error)));
}

// The socket's address: "/path" as it is, "@name" in the abstract namespace
// (a leading zero byte, and no terminating one).
socklen_t unix_address(const std::string& socket, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (socket.empty() || (socket[0] != '/' && socket[0] != '@')) {
    throw NotifyError(fmt::format(
        "notification socket {}: neither a path (\"/...\") nor an abstract name (\"@...\")",
        socket));
  }
  // A path needs room for its terminating zero byte.
  const std::size_t room = sizeof address.sun_path - (socket[0] == '/' ? 1 : 0);
  if (socket.size() > room) {
    throw NotifyError(fmt::format("notification socket {}: longer than {} bytes", socket, room));
  }
  std::memcpy(address.sun_path, socket.data(), socket.size());
  if (socket[0] == '@') address.sun_path[0] = '\0';
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
}

// Sends one datagram, with `passed_fd` attached when it is not negative.
void send_datagram(const std::string& socket, std::string_view message, int passed_fd) {
  sockaddr_un address;
  const socklen_t address_size = unix_address(socket, address);
  Descriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) fail(socket, "cannot open a socket", errno);

  iovec data{const_cast<char*>(message.data()), message.size()};
  msghdr header{};
  header.msg_name = &address;
  header.msg_namelen = address_size;
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passed_fd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &passed_fd, sizeof(int));
  }
  ssize_t sent = -1;
  do {
    sent = ::sendmsg(fd.get(), &header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) fail(socket, "cannot send", errno);
}

}  // namespace

long own_process_id() {
  return static_cast<long>(::getpid());
}

void send_notification(const std::string& socket, std::string_view message) {
  send_datagram(socket, message, -1);
}

void notification_barrier(const std::string& socket, std::chrono::milliseconds timeout) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail(socket, "cannot make a pipe for the barrier", errno);
  Descriptor read_end(ends[0]);
  Descriptor write_end(ends[1]);
  send_datagram(socket, "BARRIER=1", write_end.get());
  // The manager holds the only other copy of the write end now; its closing
  // shows as a hang-up on the read end.
  write_end = Descriptor();
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd wait{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready > 0) return;  // hang-up (or data, which no manager sends: taken as done)
    if (ready < 0 && errno != EINTR) fail(socket, "cannot wait for the barrier", errno);
    if (ready == 0) {
      throw NotifyError(fmt::format(
          "notification socket {}: the service manager did not answer the barrier within {} ms",
          socket, timeout.count()));
    }
  }
}

}  // namespace os
