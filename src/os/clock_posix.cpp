#include "os/clock.h"

#include <time.h>

#include <cerrno>
#include <system_error>

namespace os {

std::chrono::system_clock::time_point wall_clock_now() {
  // clock_gettime through libc, not the vDSO shortcut std::chrono may take.
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read the clock");
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace os
