#include "app/config/service_notices.h"

#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "log/log.h"
#include "os/service_notify.h"

namespace app {
namespace {

const logging::Logger kAppLog("app");

// Sends `message` and, when asked, the barrier after it; logs a failure.
void notify(std::string_view message, bool barrier) {
  const std::string socket = os::notify_socket();
  if (socket.empty()) return;
  try {
    os::send_notification(socket, message);
    if (barrier) os::notification_barrier(socket, kBarrierTimeout);
  } catch (const std::exception& e) {
    kAppLog.warning(fmt::format("The service manager was not told \"{}\"",
                                logging::escape_controls(std::string(message))),
                    logging::describe(e));
  }
}

}  // namespace

void notify_ready() {
  notify(os::ready_message(os::own_process_id()), false);
}

void notify_stopping() {
  notify(os::kStoppingMessage, false);
}

void notify_main_pid(long pid) {
  notify(os::main_pid_message(pid), true);
}

}  // namespace app
