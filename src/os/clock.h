#pragma once

// The wall clock, read the way the system's own programs read it, so that a
// time-faking preload library (tests of expiry) sees the read. Thread-safe.

#include <chrono>

namespace os {

// Now, by the system's real-time clock. Throws std::system_error when the
// clock cannot be read.
[[nodiscard]] std::chrono::system_clock::time_point wall_clock_now();

}  // namespace os
