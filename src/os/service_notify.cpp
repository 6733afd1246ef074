#include "os/service_notify.h"

#include <optional>

#include <fmt/format.h>

#include "os/environment.h"

namespace os {

std::string notify_socket() {
  return environment_variable("NOTIFY_SOCKET").value_or(std::string());
}

std::string ready_message(long own_pid) {
  return fmt::format("READY=1\nMAINPID={}", own_pid);
}

std::string main_pid_message(long pid) {
  return fmt::format("MAINPID={}", pid);
}

}  // namespace os
