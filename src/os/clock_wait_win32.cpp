#include "os/clock_wait.h"

#include <windows.h>

#include <cstdint>
#include <system_error>

#include "os/wide_win32.h"

namespace os {
namespace {

// One owned kernel handle.
class Handle {
 public:
  explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  [[nodiscard]] HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

HANDLE checked(HANDLE handle, const char* what) {
  if (handle == nullptr) throw std::system_error(win32::last_error(), what);
  return handle;
}

// The longest timeout one wait takes; a longer one is waited in parts.
constexpr DWORD kLongestTimeout = INFINITE - 1;

}  // namespace

// The wall-clock deadline is a waitable timer with an absolute due time in
// UTC, which fires when the system time reaches it, also when the time is set
// or the machine resumes. A time set back leaves that timer late; the steady
// deadline, the wait's timeout, ends the wait on time then. wake() sets an
// auto-reset event.
struct ClockWait::Handles {
  Handle timer{checked(::CreateWaitableTimerW(nullptr, FALSE, nullptr),
                       "cannot create a timer on the system clock")};
  Handle event{checked(::CreateEventW(nullptr, FALSE, FALSE, nullptr),
                       "cannot create an event for a timer")};
};

ClockWait::ClockWait() : handles_(std::make_unique<Handles>()) {}

ClockWait::~ClockWait() = default;

ClockWait::Wake ClockWait::wait_until(WallPoint deadline, SteadyPoint steady_deadline) {
  HANDLE waited[2] = {handles_->event.get(), handles_->timer.get()};
  DWORD count = 1;
  if (deadline != WallPoint::max()) {
    // 100-nanosecond steps since 1601-01-01, which is 11644473600 s before
    // the Unix epoch that system_clock counts from; positive: absolute.
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    constexpr std::int64_t kEpochTicks = 116444736000000000LL;
    std::int64_t ticks = std::chrono::ceil<Ticks>(deadline.time_since_epoch()).count();
    if (ticks > INT64_MAX - kEpochTicks) ticks = INT64_MAX - kEpochTicks;
    if (ticks <= -kEpochTicks) return Wake::kWallDeadline;
    LARGE_INTEGER due{};
    due.QuadPart = ticks + kEpochTicks;
    // Setting the timer also clears an expiry left from an earlier wait.
    if (!::SetWaitableTimer(handles_->timer.get(), &due, 0, nullptr, nullptr, FALSE)) {
      throw std::system_error(win32::last_error(), "cannot set a timer on the system clock");
    }
    count = 2;
  }

  for (;;) {
    DWORD timeout = INFINITE;
    if (steady_deadline != SteadyPoint::max()) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(steady_deadline - SteadyPoint::clock::now());
      if (left < std::chrono::milliseconds::zero()) left = std::chrono::milliseconds::zero();
      timeout = left.count() > kLongestTimeout ? kLongestTimeout : static_cast<DWORD>(left.count());
    }
    DWORD result = ::WaitForMultipleObjects(count, waited, FALSE, timeout);
    if (result == WAIT_OBJECT_0) return Wake::kWoken;
    if (result == WAIT_OBJECT_0 + 1) return Wake::kWallDeadline;
    if (result == WAIT_FAILED) {
      throw std::system_error(win32::last_error(), "cannot wait for a timer on the system clock");
    }
    // The timeout came: the steady deadline, unless the wait ended a little
    // early or was a part of a longer one.
    if (SteadyPoint::clock::now() >= steady_deadline) return Wake::kSteadyDeadline;
  }
}

void ClockWait::wake() noexcept {
  ::SetEvent(handles_->event.get());
}

}  // namespace os
