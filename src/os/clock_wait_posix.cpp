#include "os/clock_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "os/file_descriptor.h"

namespace os {
namespace {

std::system_error system_error(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

timespec to_timespec(std::chrono::nanoseconds d) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(d);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((d - seconds).count())};
}

}  // namespace

// The wall-clock deadline is a timer on CLOCK_REALTIME at an absolute time
// that the kernel also fires when the clock is set (read() then fails with
// ECANCELED); the steady deadline is the timeout of the poll, which counts on
// CLOCK_MONOTONIC, the steady clock; wake() counts up an eventfd.
struct ClockWait::Handles {
  FileDescriptor timer;
  FileDescriptor event;
};

ClockWait::ClockWait() : handles_(std::make_unique<Handles>()) {
  handles_->timer = FileDescriptor(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!handles_->timer.is_open()) throw system_error("cannot create a timer on the system clock");
  handles_->event = FileDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!handles_->event.is_open()) throw system_error("cannot create an event for a timer");
}

ClockWait::~ClockWait() = default;

ClockWait::Wake ClockWait::wait_until(WallPoint deadline, SteadyPoint steady_deadline) {
  itimerspec setting{};  // all zero: disarmed
  if (deadline != WallPoint::max()) {
    auto since_epoch = std::chrono::ceil<std::chrono::nanoseconds>(deadline.time_since_epoch());
    // An all-zero time would disarm the timer; a time before the epoch has
    // passed anyway.
    if (since_epoch <= std::chrono::nanoseconds::zero()) return Wake::kWallDeadline;
    setting.it_value = to_timespec(since_epoch);
  }
  // Setting the timer also clears an expiry or a cancellation left from an
  // earlier wait.
  if (::timerfd_settime(handles_->timer.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET,
                        &setting, nullptr) != 0) {
    throw system_error("cannot set a timer on the system clock");
  }

  for (;;) {
    timespec timeout{};
    timespec* timeout_or_none = nullptr;
    if (steady_deadline != SteadyPoint::max()) {
      auto left = steady_deadline - SteadyPoint::clock::now();
      if (left < SteadyPoint::duration::zero()) left = SteadyPoint::duration::zero();
      timeout = to_timespec(std::chrono::ceil<std::chrono::nanoseconds>(left));
      timeout_or_none = &timeout;
    }
    pollfd fds[2] = {{handles_->timer.get(), POLLIN, 0}, {handles_->event.get(), POLLIN, 0}};
    int ready = ::ppoll(fds, 2, timeout_or_none, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw system_error("cannot wait for a timer on the system clock");
    }
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      (void)::read(handles_->event.get(), &count, sizeof count);
    }
    if (fds[0].revents != 0) {
      std::uint64_t expirations = 0;
      if (::read(handles_->timer.get(), &expirations, sizeof expirations) < 0) {
        if (errno == ECANCELED) return Wake::kClockSet;
        if (errno != EAGAIN) throw system_error("cannot read a timer on the system clock");
      } else {
        return Wake::kWallDeadline;
      }
    }
    if (fds[1].revents != 0) return Wake::kWoken;
    // The poll's timeout came: the steady deadline, unless it was cut short.
    if (ready == 0 && SteadyPoint::clock::now() >= steady_deadline) return Wake::kSteadyDeadline;
  }
}

void ClockWait::wake() noexcept {
  const std::uint64_t one = 1;
  // Fails only when the count is at its maximum, and then it is readable.
  (void)::write(handles_->event.get(), &one, sizeof one);
}

}  // namespace os
