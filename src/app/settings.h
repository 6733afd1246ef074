#pragma once

// Where the program runs from, fixed once at start before anything else runs
// and read-only afterwards.

#include <filesystem>

namespace app {

inline constexpr const char* APP_NAME = "Morvane";
#include "app/version.h"  // APP_VERSION, generated from the build's version

// Platform flags; Linux is tested before Windows where both are looked at.
#ifdef _WIN32
inline constexpr bool ON_WINDOWS = true;
#else
inline constexpr bool ON_WINDOWS = false;
#endif
#ifdef __APPLE__
inline constexpr bool ON_MAC = true;
#else
inline constexpr bool ON_MAC = false;
#endif
#ifdef __linux__
inline constexpr bool ON_LINUX = true;
#else
inline constexpr bool ON_LINUX = false;
#endif

// The directory that holds the running executable, every symbolic link
// resolved. Throws std::system_error when it cannot be determined.
[[nodiscard]] std::filesystem::path executable_dir();

// The application's module directory: executable_dir() / "app". Its parent is
// the directory of the files shipped with the program.
[[nodiscard]] const std::filesystem::path& module_dir();

// Establishes the installation layout and prints MODULE_DIR as the first line
// on standard output. Throws on an unsupported platform.
void establish_layout();

}  // namespace app
