#include "app/settings.h"

#include <stdexcept>
#include <system_error>

#include "log/log.h"

namespace app {
namespace {

std::filesystem::path& stored_module_dir() {
  static std::filesystem::path* dir = new std::filesystem::path;
  return *dir;
}

}  // namespace

std::filesystem::path executable_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "cannot find the program's own executable");
  return exe.parent_path();
}

const std::filesystem::path& module_dir() {
  return stored_module_dir();
}

void establish_layout() {
  stored_module_dir() = executable_dir() / "app";
  logging::print_line(stored_module_dir().string());
  if (!ON_WINDOWS && !ON_MAC && !ON_LINUX) throw std::runtime_error("Unsupported platform");
}

}  // namespace app
