#include "os/clock.h"

#include <windows.h>

#include <cstdint>

namespace os {

std::chrono::system_clock::time_point wall_clock_now() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  // 100-nanosecond steps since 1601-01-01, which is 11644473600 s before
  // the Unix epoch that system_clock counts from.
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr std::uint64_t kEpochTicks = 116444736000000000ULL;
  const std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>> since_epoch(
      static_cast<std::int64_t>(ticks - kEpochTicks));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace os
