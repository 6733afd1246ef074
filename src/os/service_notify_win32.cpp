#include "os/service_notify.h"

#include <windows.h>

#include <fmt/format.h>

namespace os {

// Windows has no service manager that listens on a datagram socket: a
// NOTIFY_SOCKET set there names nothing this program can reach.
void send_notification(const std::string& socket, std::string_view) {
  throw NotifyError(fmt::format(
      "notification socket {}: service notifications are not available on Windows", socket));
}

void notification_barrier(const std::string& socket, std::chrono::milliseconds) {
  throw NotifyError(fmt::format(
      "notification socket {}: service notifications are not available on Windows", socket));
}

long own_process_id() {
  return static_cast<long>(::GetCurrentProcessId());
}

}  // namespace os
