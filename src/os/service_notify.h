#pragma once

// Telling a service manager (systemd) how the program is doing, through its
// notification protocol: each message is one datagram of "NAME=value" lines
// sent to the unix socket that the environment variable NOTIFY_SOCKET names,
// a path ("/run/systemd/notify") or, after a leading "@", a name in the
// abstract namespace. Started outside a service (NOTIFY_SOCKET unset or
// empty) the program sends nothing.
//
// The program says three things (app/config/service_notices.h sends them):
//   - READY=1 with MAINPID=<its own pid>, once its scheduler runs: start-up
//     is over. The pid matters after a self-update, where the new program is
//     a child of the update script and takes over as the service's main
//     process;
//   - STOPPING=1, when it has been asked to end;
//   - MAINPID=<the update script's pid>, from the installer right before the
//     old program ends, followed by a barrier, so that the manager has taken
//     the message in before the sender is gone (a manager that reads a
//     message after its sender has exited can no longer tell which service
//     sent it).
//
// Every function may be called from any thread; each opens its own socket,
// not inherited by children, and closes it before it returns.

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace os {

// A message that could not be delivered; says why, naming the socket.
class NotifyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value of NOTIFY_SOCKET; empty when it is unset or empty.
[[nodiscard]] std::string notify_socket();

// Sends `message` as one datagram to `socket` ("/path" or "@name"). Throws
// NotifyError for another form of address, a name too long for a unix socket
// address, and a failed send (nobody listening, for example).
void send_notification(const std::string& socket, std::string_view message);

// Sends "BARRIER=1" with one end of a fresh pipe and waits until the manager
// has closed it, which it does once it has handled every earlier message
// from this process. Throws NotifyError when sending fails or `timeout`
// passes first.
void notification_barrier(const std::string& socket, std::chrono::milliseconds timeout);

// The id of the calling process.
[[nodiscard]] long own_process_id();

// The texts of those messages.
[[nodiscard]] std::string ready_message(long own_pid);
[[nodiscard]] std::string main_pid_message(long pid);
inline constexpr std::string_view kStoppingMessage = "STOPPING=1";

}  // namespace os
