#pragma once

// A TimeSource for tests: time stands still until the test moves it with
// advance() or set(), which also wake every thread sleeping in wait_until().
// await_sleeper() lets a test wait until the scheduler has looked at the new
// time and gone back to sleep, and tells until when it sleeps.
//
// Threads: every member may be called from any thread. A thread that sleeps
// in wait_until() holds the lock of its caller's mutex on entry; this source
// takes its own mutex after that one, and advance()/set() lock the sleeper's
// mutex only after releasing their own, so the order is always the same. The
// mutex and condition variable of a sleeper must outlive any advance()/set()
// made while it sleeps.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "sched/scheduler.h"

namespace sched {

class FakeTime final : public TimeSource {
 public:
  // 2024-03-01 12:00:00 UTC; tests never depend on the real date.
  static constexpr TimePoint kStart =
      TimePoint{std::chrono::sys_days{std::chrono::year{2024} / 3 / 1}} + std::chrono::hours{12};

  explicit FakeTime(TimePoint start = kStart) : now_(start) {}

  TimePoint now() override {
    std::lock_guard guard(mutex_);
    return now_;
  }

  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  TimePoint deadline) override {
    Sleeper self{&cv, lock.mutex(), deadline, 0};
    {
      std::lock_guard guard(mutex_);
      if (now_ >= deadline) return;
      self.epoch = epoch_;
      sleepers_.push_back(&self);
    }
    changed_.notify_all();
    cv.wait(lock);
    std::lock_guard guard(mutex_);
    std::erase(sleepers_, &self);
  }

  void advance(Clock::duration by) { set(now() + by); }

  void set(TimePoint to) {
    std::vector<Sleeper> woken;
    {
      std::lock_guard guard(mutex_);
      now_ = to;
      ++epoch_;
      for (const Sleeper* s : sleepers_) woken.push_back(*s);
    }
    for (const Sleeper& s : woken) {
      std::lock_guard sleeper_lock(*s.mutex);  // it is inside cv.wait() or has not checked yet
      s.cv->notify_all();
    }
  }

  // Waits, at most `timeout` of real time, until a thread sleeps in
  // wait_until() that went to sleep after the latest advance()/set() (or at
  // all, before the first). Returns the deadline it sleeps until
  // (TimePoint::max(): none), or nothing on timeout.
  [[nodiscard]] std::optional<TimePoint> await_sleeper(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return await([](const Sleeper&) { return true; }, timeout);
  }

  // Like await_sleeper(), for a sleeper with exactly this deadline. True when
  // one was seen in time.
  [[nodiscard]] bool await_sleeper_until(
      TimePoint deadline, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return await([&](const Sleeper& s) { return s.deadline == deadline; }, timeout).has_value();
  }

 private:
  struct Sleeper {
    std::condition_variable* cv;
    std::mutex* mutex;
    TimePoint deadline;
    std::uint64_t epoch;  // epoch_ when it went to sleep
  };

  template <typename Match>
  std::optional<TimePoint> await(Match match, std::chrono::milliseconds timeout) {
    std::unique_lock guard(mutex_);
    std::optional<TimePoint> found;
    changed_.wait_for(guard, timeout, [&] {
      for (const Sleeper* s : sleepers_) {
        if (s->epoch == epoch_ && match(*s)) found = s->deadline;
      }
      return found.has_value();
    });
    return found;
  }

  std::mutex mutex_;                 // guards the members below
  std::condition_variable changed_;  // a thread went to sleep
  TimePoint now_;
  std::uint64_t epoch_ = 0;  // bumped by every move of the time
  std::vector<Sleeper*> sleepers_;
};

}  // namespace sched
