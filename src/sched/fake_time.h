#pragma once

// A TimeSource for tests: time stands still until the test moves it with
// advance() (time passes: both clocks move on) or set() (the wall clock is set
// or jumps, as by NTP or on resume from sleep: the steady clock stays), which
// also wake every thread sleeping in wait_until() or in an alarm. await_sleeper() lets a test
// wait until the scheduler has looked at the new time and gone back to sleep,
// and tells until when it sleeps.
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
#include <memory>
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

  // Where the steady clock starts; its epoch means nothing.
  static constexpr SteadyPoint kSteadyStart = SteadyPoint{} + std::chrono::hours{24};

  // Until when a thread sleeps.
  struct Sleep {
    TimePoint until;
    SteadyPoint steady_until;
  };

  explicit FakeTime(TimePoint start = kStart) : now_(start) {}

  TimePoint now() override {
    std::lock_guard guard(mutex_);
    return now_;
  }

  SteadyPoint steady_now() override {
    std::lock_guard guard(mutex_);
    return steady_now_;
  }

  // Its alarms sleep on a condition variable of their own in wait_until().
  std::unique_ptr<Alarm> make_alarm() override { return std::make_unique<FakeAlarm>(*this); }

  // Blocks on `cv` (with `lock` held on entry and exit) until notified, or
  // until the fake time reaches `deadline` on the wall clock or
  // `steady_deadline` on the steady clock. Every advance() and set() wakes
  // it, as the system's alarm wakes when the clock is set.
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  TimePoint deadline, SteadyPoint steady_deadline) {
    Sleeper self{&cv, lock.mutex(), {deadline, steady_deadline}, 0};
    {
      std::lock_guard guard(mutex_);
      if (now_ >= deadline || steady_now_ >= steady_deadline) return;
      self.epoch = epoch_;
      sleepers_.push_back(&self);
    }
    changed_.notify_all();
    cv.wait(lock);
    std::lock_guard guard(mutex_);
    std::erase(sleepers_, &self);
  }

  // Waits, at most `timeout` of real time, until a thread sleeps in
  // wait_until() that went to sleep after the latest advance()/set() (or at
  // all, before the first). Returns until when it sleeps (max(): no deadline
  // on that clock), or nothing on timeout.
  [[nodiscard]] std::optional<Sleep> await_sleeper(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return await([](const Sleep&) { return true; }, timeout);
  }

  // Like await_sleeper(), for a sleeper with exactly this wall-clock
  // deadline. True when one was seen in time.
  [[nodiscard]] bool await_sleeper_until(
      TimePoint deadline, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return await([&](const Sleep& s) { return s.until == deadline; }, timeout).has_value();
  }

  // Lets `by` (>= 0) pass on both clocks.
  void advance(Clock::duration by) {
    move([&] {
      now_ += by;
      steady_now_ += std::chrono::duration_cast<SteadyClock::duration>(by);
    });
  }

  // Sets the wall clock; the steady clock stays.
  void set(TimePoint to) {
    move([&] { now_ = to; });
  }

 private:
  class FakeAlarm final : public Alarm {
   public:
    explicit FakeAlarm(FakeTime& time) : time_(time) {}
    void wait_until(std::unique_lock<std::mutex>& lock, TimePoint deadline,
                    SteadyPoint steady_deadline) override {
      time_.wait_until(cv_, lock, deadline, steady_deadline);
    }
    void wake() override { cv_.notify_all(); }

   private:
    FakeTime& time_;
    std::condition_variable cv_;
  };

  struct Sleeper {
    std::condition_variable* cv;
    std::mutex* mutex;
    Sleep sleep;
    std::uint64_t epoch;  // epoch_ when it went to sleep
  };

  template <typename Change>
  void move(Change change) {
    std::vector<Sleeper> woken;
    {
      std::lock_guard guard(mutex_);
      change();
      ++epoch_;
      for (const Sleeper* s : sleepers_) woken.push_back(*s);
    }
    for (const Sleeper& s : woken) {
      std::lock_guard sleeper_lock(*s.mutex);  // it is inside cv.wait() or has not checked yet
      s.cv->notify_all();
    }
  }

  template <typename Match>
  std::optional<Sleep> await(Match match, std::chrono::milliseconds timeout) {
    std::unique_lock guard(mutex_);
    std::optional<Sleep> found;
    changed_.wait_for(guard, timeout, [&] {
      for (const Sleeper* s : sleepers_) {
        if (s->epoch == epoch_ && match(s->sleep)) found = s->sleep;
      }
      return found.has_value();
    });
    return found;
  }

  std::mutex mutex_;                 // guards the members below
  std::condition_variable changed_;  // a thread went to sleep
  TimePoint now_;
  SteadyPoint steady_now_ = kSteadyStart;
  std::uint64_t epoch_ = 0;  // bumped by every move of the time
  std::vector<Sleeper*> sleepers_;
};

}  // namespace sched
