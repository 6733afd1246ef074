#pragma once

// What establishing the installation layout asks of the operating system;
// settings_posix.cpp implements it. Callable from any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace app::settings_system {

// The running executable's file, every symbolic link resolved. Throws
// std::system_error when it cannot be determined.
[[nodiscard]] std::filesystem::path executable_path();

// The value of the environment variable `name` (UTF-8 on Windows), or
// nullopt when it is not set.
[[nodiscard]] std::optional<std::string> environment_variable(const std::string& name);

// The user's home directory, or nullopt when it cannot be determined.
[[nodiscard]] std::optional<std::string> home_directory();

}  // namespace app::settings_system
