#pragma once

// What the program reads of its own process: its executable, its environment
// and the user's home. Reading only; the program never changes its own
// environment (each child gets its own block). Callable from any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace os {

// The running executable's file, every symbolic link resolved. Throws
// std::system_error when it cannot be determined (the file was replaced or
// removed while the program runs).
[[nodiscard]] std::filesystem::path executable_path();

// The value of the environment variable `name` (UTF-8 on Windows), or
// nullopt when it is not set.
[[nodiscard]] std::optional<std::string> environment_variable(const std::string& name);

// The user's home directory, or nullopt when it cannot be determined.
[[nodiscard]] std::optional<std::string> home_directory();

}  // namespace os
