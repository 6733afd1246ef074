#include "tools/morvane-check/system.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace morvane_check {

std::string append_problem(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (fs::exists(status)) {
    if (!fs::is_regular_file(status)) return "it is not a regular file";
    if (::access(file.c_str(), W_OK) != 0) return std::generic_category().message(errno);
    return {};
  }
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (!fs::is_directory(dir, ec)) return "its directory does not exist";
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return "it is absent and cannot be created: " + std::generic_category().message(errno);
  }
  return {};
}

bool is_executable(const std::filesystem::path& file) {
  return ::access(file.c_str(), X_OK) == 0;
}

void kill_process_group(long group) {
  if (group > 0) (void)::kill(static_cast<pid_t>(-group), SIGKILL);
}

}  // namespace morvane_check
