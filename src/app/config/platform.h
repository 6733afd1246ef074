#pragma once

// The platform the program is built for: the flags that the program's rules
// test, and the same as a value for the rules that take the platform as a
// parameter (the installation layout, the engine's command), so that every
// platform's rules can be checked on any of them. Constants; any thread.

namespace app {

// Platform flags, fixed when the program is built. Where more than one is
// looked at, Linux is tested before Windows.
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

enum class Platform { kLinux, kWindows, kMac, kOther };

// The platform this program runs on, from the flags above.
[[nodiscard]] constexpr Platform running_platform() {
  if (ON_LINUX) return Platform::kLinux;
  if (ON_WINDOWS) return Platform::kWindows;
  if (ON_MAC) return Platform::kMac;
  return Platform::kOther;
}

}  // namespace app
