#include "os/clock_wait.h"

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace os {
namespace {

using namespace std::chrono_literals;
using Wake = ClockWait::Wake;
using WallClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// How early a timer on the wall clock may fire as the wall clock reads: the
// system's timer tick (on Windows some 16 ms).
constexpr auto kWallTick = 20ms;
// Bound of a wait that should end at once or soon, so that a fault fails
// instead of hanging the test.
constexpr auto kSoon = 10s;

const char* name(Wake wake) {
  switch (wake) {
    case Wake::kWallDeadline:
      return "wall deadline";
    case Wake::kSteadyDeadline:
      return "steady deadline";
    case Wake::kClockSet:
      return "clock set";
    case Wake::kWoken:
      return "woken";
  }
  return "?";
}

// Each deadline, by itself or before the other one, ends the wait, and not
// before it came; one that has passed ends it at once.
TEST(ClockWait, EndsAtTheFirstDeadlineOnEitherClock) {
  struct Case {
    const char* what;
    // Offsets from now; nothing: no deadline on that clock.
    std::optional<std::chrono::milliseconds> wall;
    std::optional<std::chrono::milliseconds> steady;
    Wake expected;
  };
  const Case cases[] = {
      {"wall only", 300ms, {}, Wake::kWallDeadline},
      {"steady only", {}, 300ms, Wake::kSteadyDeadline},
      {"wall first", 300ms, 60s, Wake::kWallDeadline},
      {"steady first", 60s, 300ms, Wake::kSteadyDeadline},
      {"wall passed", -1s, 60s, Wake::kWallDeadline},
      {"steady passed", 60s, -1s, Wake::kSteadyDeadline},
  };
  ClockWait wait;  // one for all cases: each wait leaves nothing behind for the next
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WallClock::time_point wall_now = WallClock::now();
    const SteadyClock::time_point steady_now = SteadyClock::now();
    const WallClock::time_point deadline =
        c.wall ? wall_now + *c.wall : WallClock::time_point::max();
    const SteadyClock::time_point steady_deadline =
        c.steady ? steady_now + *c.steady : SteadyClock::time_point::max();

    EXPECT_STREQ(name(wait.wait_until(deadline, steady_deadline)), name(c.expected));
    if (c.expected == Wake::kWallDeadline) {
      EXPECT_GE(WallClock::now(), deadline - kWallTick);
    } else {
      EXPECT_GE(SteadyClock::now(), steady_deadline);
    }
    EXPECT_LT(SteadyClock::now() - steady_now, kSoon);
  }
}

// A wall-clock time before the epoch has passed.
TEST(ClockWait, ADeadlineBeforeTheEpochHasPassed) {
  ClockWait wait;
  EXPECT_STREQ(name(wait.wait_until(WallClock::time_point{} - 1h, SteadyClock::now() + kSoon)),
               name(Wake::kWallDeadline));
}

// wake() from another thread ends a wait that has no deadline; one that came
// before the wait ends the next wait at once, and only that one, however
// often it was called.
TEST(ClockWait, WakeEndsTheWaitUnderWayOrTheNextOne) {
  ClockWait wait;
  const auto no_wall = WallClock::time_point::max();

  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    wait.wake();
  });
  EXPECT_STREQ(name(wait.wait_until(no_wall, SteadyClock::time_point::max())), name(Wake::kWoken));
  waker.join();

  wait.wake();
  wait.wake();
  EXPECT_STREQ(name(wait.wait_until(no_wall, SteadyClock::now() + kSoon)), name(Wake::kWoken));
  EXPECT_STREQ(name(wait.wait_until(WallClock::now() + 200ms, SteadyClock::now() + kSoon)),
               name(Wake::kWallDeadline));
}

}  // namespace
}  // namespace os
