#include "sched/scheduler.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "os/clock_wait.h"

namespace sched {
namespace {

constexpr std::string_view kLogName = "sched";
constexpr logging::Logger kLog(kLogName);
constexpr double kMaxIntervalMinutes = 100 * 365.25 * 24 * 60;
// A shorter interval is a mistake rather than a schedule: a job that runs
// longer than it would be skipped many times a second.
constexpr Clock::duration kMinInterval = std::chrono::seconds(1);

// Differences between the clocks up to this much are taken as reading noise.
constexpr Clock::duration kClockStepTolerance = std::chrono::seconds(1);
// Two readings of the steady clock this close count as one moment; well
// below kClockStepTolerance, so that time passing while the clocks are read
// never looks like a step.
constexpr SteadyClock::duration kClockReadSpread = std::chrono::milliseconds(100);

// Sleeps in the system: with no deadline reached, no job changed and the
// clock not set, it does not wake up.
class SystemAlarm final : public Alarm {
 public:
  void wait_until(std::unique_lock<std::mutex>& lock, TimePoint deadline,
                  SteadyPoint steady_deadline) override {
    lock.unlock();
    struct Relock {
      std::unique_lock<std::mutex>& lock;
      ~Relock() { lock.lock(); }
    } relock{lock};
    (void)wait_.wait_until(deadline, steady_deadline);
  }
  void wake() override { wait_.wake(); }

 private:
  os::ClockWait wait_;
};

class SystemTime final : public TimeSource {
 public:
  TimePoint now() override { return Clock::now(); }
  SteadyPoint steady_now() override { return SteadyClock::now(); }
  std::unique_ptr<Alarm> make_alarm() override { return std::make_unique<SystemAlarm>(); }
};

Clock::duration to_interval(double minutes, const std::string& name) {
  Clock::duration interval{};
  if (std::isfinite(minutes) && minutes > 0 && minutes <= kMaxIntervalMinutes) {
    interval =
        std::chrono::round<Clock::duration>(std::chrono::duration<double, std::ratio<60>>(minutes));
  }
  if (interval < kMinInterval) {
    throw std::invalid_argument(
        fmt::format("Invalid interval for job \"{}\": {} minutes (it must be finite, at least 1 "
                    "second and at most 100 years)",
                    name, minutes));
  }
  return interval;
}

// The first slot on the grid scheduled + k * interval (k >= 1) that is later
// than `now`, for scheduled <= now: the slot after the one that just fired,
// with the slots missed in between coalesced. Saturates at TimePoint::max().
TimePoint next_slot(TimePoint scheduled, Clock::duration interval, TimePoint now) {
  Clock::rep base = scheduled.time_since_epoch().count();
  Clock::rep behind = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), base, &behind)) {
    base = now.time_since_epoch().count();  // a grid this far off is no grid: restart it
    behind = 0;
  }
  Clock::rep steps = behind / interval.count() + 1;
  Clock::rep offset = 0;
  Clock::rep next = 0;
  if (__builtin_mul_overflow(steps, interval.count(), &offset) ||
      __builtin_add_overflow(base, offset, &next)) {
    return TimePoint::max();
  }
  return TimePoint(Clock::duration(next));
}

// `t` moved back by `by` (> 0), saturating at TimePoint::min().
TimePoint earlier(TimePoint t, Clock::duration by) {
  Clock::rep moved = 0;
  if (__builtin_sub_overflow(t.time_since_epoch().count(), by.count(), &moved)) {
    return TimePoint::min();
  }
  return TimePoint(Clock::duration(moved));
}

// `from` plus `wait` (>= 0) on the steady clock, saturating at max().
SteadyPoint steady_after(SteadyPoint from, Clock::duration wait) {
  auto steady_wait = std::chrono::ceil<SteadyClock::duration>(wait);
  SteadyClock::rep at = 0;
  if (__builtin_add_overflow(from.time_since_epoch().count(), steady_wait.count(), &at)) {
    return SteadyPoint::max();
  }
  return SteadyPoint(SteadyClock::duration(at));
}

// "1 hour 30 minutes 5 seconds", to the second.
std::string in_words(Clock::duration d) {
  struct Unit {
    std::chrono::seconds::rep seconds;
    const char* one;
    const char* many;
  };
  static constexpr Unit kUnits[] = {{86400, "day", "days"},
                                    {3600, "hour", "hours"},
                                    {60, "minute", "minutes"},
                                    {1, "second", "seconds"}};
  std::chrono::seconds::rep left = std::chrono::round<std::chrono::seconds>(d).count();
  std::string words;
  for (const Unit& unit : kUnits) {
    std::chrono::seconds::rep n = left / unit.seconds;
    left %= unit.seconds;
    if (n == 0) continue;
    if (!words.empty()) words += ' ';
    words += fmt::format("{} {}", n, n == 1 ? unit.one : unit.many);
  }
  return words.empty() ? "less than a second" : words;
}

struct Reading {
  TimePoint wall;
  SteadyPoint steady;
};

// Both clocks as at one moment: the wall clock read between two readings of
// the steady clock that lie close together. Nothing when no such pair came in
// a few tries (the thread was held up, or the time moved, while reading).
std::optional<Reading> read_together(TimeSource& time) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    SteadyPoint before = time.steady_now();
    TimePoint wall = time.now();
    if (time.steady_now() - before <= kClockReadSpread) return Reading{wall, before};
  }
  return std::nullopt;
}

// Runs one job run; nothing escapes.
void run_job(const std::string& name, const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (...) {
    try {
      kLog.error(fmt::format("Job \"{}\" raised an error", name),
                 logging::describe(std::current_exception()));
    } catch (...) {  // out of memory while logging: nothing left to do
    }
  }
}

}  // namespace

// A log record decided under the lock and written after it is released.
struct Scheduler::Notice {
  logging::Level level;
  std::string message;
  std::string details;
};

void Scheduler::write_notices(const std::vector<Notice>& notices) {
  for (const Notice& n : notices) logging::write(n.level, kLogName, n.message, n.details);
}

TimeSource& system_time() {
  static SystemTime* instance = new SystemTime;  // never destroyed: used until exit
  return *instance;
}

Scheduler::Scheduler() : Scheduler(Options{}) {}

Scheduler::Scheduler(Options options)
    : time_(options.time ? *options.time : system_time()),
      start_thread_(options.start_thread
                        ? std::move(options.start_thread)
                        : [](std::function<void()> body) { return std::thread(std::move(body)); }),
      alarm_(time_.make_alarm()) {
  Reading now = read_together(time_).value_or(Reading{time_.now(), time_.steady_now()});
  seen_wall_ = now.wall;
  seen_steady_ = now.steady;
}

Scheduler::~Scheduler() {
  std::unique_lock lock(mutex_);
  shutdown_ = true;
  notify();
  wake_.wait(lock, [this] { return !in_run_ && threads_.empty(); });
  join_finished(lock);
}

JobId Scheduler::add_interval_job(std::function<void()> fn, double interval_minutes,
                                  std::string name, std::string exclusion_group) {
  Clock::duration interval = to_interval(interval_minutes, name);
  if (!fn) throw std::invalid_argument(fmt::format("Job \"{}\" has nothing to run", name));
  std::vector<Notice> notices;
  JobId id = 0;
  {
    std::lock_guard lock(mutex_);
    TimePoint now = read_clocks(notices);
    Job& job = jobs_.emplace_back(Job{
        .id = jobs_.size() + 1,
        .name = std::move(name),
        .fn = std::move(fn),
        .interval_seconds = std::chrono::duration<double>(interval_minutes * 60),
        .interval = interval,
        .group = std::move(exclusion_group),
        .next_run = next_slot(now, interval, now),
    });
    id = job.id;
    notify();
  }
  write_notices(notices);
  return id;
}

std::vector<JobInfo> Scheduler::jobs() const {
  std::lock_guard lock(mutex_);
  std::vector<JobInfo> infos;
  infos.reserve(jobs_.size());
  for (const Job& job : jobs_) {
    infos.push_back({job.id, job.name, job.interval_seconds, job.next_run});
  }
  return infos;
}

std::vector<std::string> Scheduler::running_jobs() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const Job& job : jobs_) {
    if (job.busy) names.push_back(job.name);
  }
  return names;
}

void Scheduler::set_next_run_time(JobId id, TimePoint when) {
  std::vector<Notice> notices;
  {
    std::lock_guard lock(mutex_);
    if (id == 0 || id > jobs_.size()) throw std::out_of_range(fmt::format("No job with id {}", id));
    // A step of the clock before this call must not move `when`, which is
    // meant on the clock as it is now.
    read_clocks(notices);
    jobs_[id - 1].next_run = when;
    notify();
  }
  write_notices(notices);
}

void Scheduler::run_soon(JobId id) {
  std::lock_guard lock(mutex_);
  if (id == 0 || id > jobs_.size()) throw std::out_of_range(fmt::format("No job with id {}", id));
  jobs_[id - 1].soon = true;
  notify();
}

void Scheduler::shutdown() {
  std::lock_guard lock(mutex_);
  shutdown_ = true;
  notify();
}

bool Scheduler::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, timeout, [this] { return threads_.empty(); });
}

void Scheduler::run() {
  std::unique_lock lock(mutex_);
  if (in_run_) throw std::logic_error("Scheduler::run() is already running");
  in_run_ = true;
  try {
    loop(lock);
  } catch (...) {
    wait_for_runs(lock);
    throw;
  }
  wait_for_runs(lock);
}

void Scheduler::loop(std::unique_lock<std::mutex>& lock) {
  while (!shutdown_) {
    join_finished(lock);
    if (shutdown_) break;
    std::vector<Notice> notices;
    dispatch_due(read_clocks(notices), notices);
    if (!notices.empty()) {
      lock.unlock();
      write_notices(notices);
      lock.lock();
      continue;  // time went on while writing: look again before sleeping
    }
    // Both deadlines are the same moment unless the wall clock is set while
    // the loop sleeps.
    TimePoint earliest = earliest_run();
    alarm_->wait_until(lock, earliest,
                       earliest == TimePoint::max()
                           ? SteadyPoint::max()
                           : steady_after(seen_steady_, earliest - seen_wall_));
  }
}

// With the lock held.
void Scheduler::notify() {
  wake_.notify_all();
  alarm_->wake();
}

void Scheduler::wait_for_runs(std::unique_lock<std::mutex>& lock) {
  if (!lock.owns_lock()) lock.lock();
  wake_.wait(lock, [this] { return threads_.empty(); });
  join_finished(lock);
  in_run_ = false;
  wake_.notify_all();
}

TimePoint Scheduler::read_clocks(std::vector<Notice>& notices) {
  std::optional<Reading> now = read_together(time_);
  if (!now) return time_.now();  // a step, if any, shows at the next reading
  auto [wall, steady] = *now;
  auto passed = std::chrono::duration_cast<Clock::duration>(steady - seen_steady_);
  Clock::rep back = 0;  // how far the wall clock went back against the steady one
  bool measured = !__builtin_sub_overflow(seen_wall_.time_since_epoch().count(),
                                          wall.time_since_epoch().count(), &back) &&
                  !__builtin_add_overflow(back, passed.count(), &back);
  seen_wall_ = wall;
  seen_steady_ = steady;
  if (!measured || Clock::duration(back) <= kClockStepTolerance) return wall;

  bool moved = false;
  for (Job& job : jobs_) {
    if (job.next_run == TimePoint::max()) continue;
    job.next_run = earlier(job.next_run, Clock::duration(back));
    moved = true;
  }
  if (moved) {
    notices.push_back({logging::Level::kWarning,
                       fmt::format("The system clock was set back by {}; every job's next run "
                                   "was moved back as much, so that each job waits as long as it "
                                   "still had to",
                                   in_words(Clock::duration(back))),
                       {}});
  }
  return wall;
}

void Scheduler::dispatch_due(TimePoint now, std::vector<Notice>& notices) {
  const auto due_by_time = [now](const Job& job) {
    return job.next_run <= now && job.next_run != TimePoint::max();
  };
  std::vector<Job*> due;
  for (Job& job : jobs_) {
    if (job.soon || due_by_time(job)) due.push_back(&job);
  }
  std::sort(due.begin(), due.end(), [](const Job* a, const Job* b) {
    return a->next_run != b->next_run ? a->next_run < b->next_run : a->id < b->id;
  });

  for (Job* job : due) {
    // A run asked for by run_soon() alone waits, unlogged, for the run under
    // way or its group's to end: that end wakes the loop (notify()).
    const bool by_time = due_by_time(*job);
    if (by_time) job->next_run = next_slot(job->next_run, job->interval, now);
    if (job->busy) {
      if (!by_time) continue;
      // Logged once per run under way; the further ones are counted and told
      // when that run ends.
      if (job->skipped++ == 0) {
        notices.push_back(
            {logging::Level::kWarning,
             fmt::format("Run of job \"{}\" skipped: its previous run is still going", job->name),
             {}});
      }
      continue;
    }
    if (!job->group.empty()) {
      auto [holder, free] = group_holders_.try_emplace(job->group, job);
      if (!free) {
        if (!by_time) continue;
        // Logged once per run of the holder.
        if (std::exchange(job->group_skip_logged_for, holder->second->run) != holder->second->run) {
          notices.push_back({logging::Level::kInfo,
                             fmt::format("Run of job \"{}\" skipped: job \"{}\" of its exclusion "
                                         "group \"{}\" is running",
                                         job->name, holder->second->name, job->group),
                             {}});
        }
        continue;
      }
    }
    job->busy = true;
    job->soon = false;
    job->run = ++runs_started_;
    try {
      start_run(*job);
    } catch (const std::exception& e) {  // no thread (std::system_error), or no memory
      release(*job);
      notices.push_back(
          {logging::Level::kError,
           fmt::format("Run of job \"{}\" could not start: no thread could be started for it ({})",
                       job->name, e.what()),
           {}});
    }
  }
}

void Scheduler::start_run(Job& job) {
  auto self = threads_.emplace(threads_.end());
  try {
    // The run's thread touches *self only under the lock, which we hold until
    // the handle is in place.
    *self = start_thread_([this, self, &job] { run_on_thread(self, job); });
  } catch (...) {
    threads_.erase(self);
    throw;
  }
}

void Scheduler::run_on_thread(Threads::iterator self, Job& job) {
  run_job(job.name, job.fn);
  std::unique_lock lock(mutex_);
  int skipped = std::exchange(job.skipped, 0);
  release(job);
  if (skipped > 1) {
    lock.unlock();  // still counted as under way, so run() and wait_idle() wait for the record
    try {
      kLog.info(
          fmt::format("Run of job \"{}\" ended; {} runs of the job were skipped while it was going",
                      job.name, skipped));
    } catch (...) {  // out of memory while logging: nothing left to do
    }
    lock.lock();
  }
  finished_.splice(finished_.end(), threads_, self);
  notify();
}

void Scheduler::release(Job& job) {
  job.busy = false;
  if (auto it = group_holders_.find(job.group); it != group_holders_.end() && it->second == &job) {
    group_holders_.erase(it);
  }
}

TimePoint Scheduler::earliest_run() const {
  TimePoint earliest = TimePoint::max();
  for (const Job& job : jobs_) earliest = std::min(earliest, job.next_run);
  return earliest;
}

void Scheduler::join_finished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  Threads done = std::move(finished_);
  finished_.clear();
  lock.unlock();
  for (std::thread& t : done) t.join();
  lock.lock();
}

}  // namespace sched
