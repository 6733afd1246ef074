#pragma once

// A sleep until a moment on the wall clock that costs nothing while it lasts:
// no periodic wake-ups, however far away the moment is.
//
// The wait ends when the wall clock reaches the deadline, also when it gets
// there by being set or on resume from suspend (the wall clock goes on while
// the machine sleeps; the steady clock may not); when the steady clock reaches
// its deadline, which ends the wait on time when the wall clock was set back;
// when another thread calls wake(); and, on Linux, when the wall clock is set
// at all. A caller that keeps both deadlines on the same moment thus sleeps
// through any step of the clock until that moment, and looks again after it.
//
// Threads: wait_until() is called by one thread at a time; wake() from any
// thread at any time, also while a wait is under way and before it began (the
// next wait then returns at once). Not copyable: it owns the system's timer
// and event handles.

#include <chrono>
#include <memory>

namespace os {

class ClockWait {
 public:
  using WallPoint = std::chrono::system_clock::time_point;
  using SteadyPoint = std::chrono::steady_clock::time_point;

  // Why a wait ended.
  enum class Wake {
    kWallDeadline,    // the wall clock reached the deadline
    kSteadyDeadline,  // the steady clock reached its deadline
    kClockSet,        // the wall clock was set (Linux only)
    kWoken,           // wake() was called
  };

  // Throws std::system_error when the system has no timer or event to spare.
  ClockWait();
  ~ClockWait();
  ClockWait(const ClockWait&) = delete;
  ClockWait& operator=(const ClockWait&) = delete;

  // Blocks until one of the things above happens and tells which; at once
  // when a deadline has passed already. max() means no deadline on that
  // clock; with neither it waits for wake() (or a set of the clock) only.
  // Throws std::system_error when the system refuses the wait.
  Wake wait_until(WallPoint deadline, SteadyPoint steady_deadline);

  // Ends the wait under way, or the next one at once when none is.
  void wake() noexcept;

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

}  // namespace os
