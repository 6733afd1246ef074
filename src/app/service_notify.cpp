#include "app/service_notify.h"

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "log/log.h"
#include "os/environment.h"

namespace app {
namespace {

const logging::Logger kAppLog("app");

// Sends `message` and, when asked, the barrier after it; logs a failure.
void notify(std::string_view message, bool barrier) {
  const std::string socket = notify_socket();
  if (socket.empty()) return;
  try {
    send_notification(socket, message);
    if (barrier) notification_barrier(socket, kBarrierTimeout);
  } catch (const std::exception& e) {
    kAppLog.warning(fmt::format("The service manager was not told \"{}\"",
                                logging::escape_controls(std::string(message))),
                    logging::describe(e));
  }
}

}  // namespace

std::string notify_socket() {
  return os::environment_variable("NOTIFY_SOCKET").value_or(std::string());
}

std::string ready_message(long own_pid) {
  return fmt::format("READY=1\nMAINPID={}", own_pid);
}

std::string main_pid_message(long pid) {
  return fmt::format("MAINPID={}", pid);
}

void notify_ready() {
  notify(ready_message(own_process_id()), false);
}

void notify_stopping() {
  notify(kStoppingMessage, false);
}

void notify_main_pid(long pid) {
  notify(main_pid_message(pid), true);
}

}  // namespace app
