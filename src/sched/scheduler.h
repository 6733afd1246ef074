#pragma once

// Interval jobs, each run on a thread of its own: a job runs every N minutes
// on a fixed grid that starts when the job is added, runs that were missed
// while the machine slept are coalesced into one, a job never overlaps itself,
// and jobs of one exclusion group never overlap each other.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sched {

// Due times follow the wall clock, so that a backup due at 14:00 runs at 14:00
// after the machine slept through the night. The steady clock, which nobody
// sets, tells how much time really passed: a wall clock that is behind it was
// set back.
using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using SteadyClock = std::chrono::steady_clock;
using SteadyPoint = SteadyClock::time_point;

// Where one thread sleeps until a due time and other threads wake it. Made
// by a TimeSource, one for each thread that sleeps.
class Alarm {
 public:
  virtual ~Alarm() = default;
  // Blocks (with `lock` held on entry and exit, released while asleep) until
  // wake(), until `deadline` passes on the wall clock or until
  // `steady_deadline` passes on the steady clock, whichever comes first; the
  // system's alarm may also return when the wall clock is set. Spurious
  // wake-ups are allowed. max() means no deadline on that clock; with
  // neither, it waits for wake() only. One thread at a time.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, TimePoint deadline,
                          SteadyPoint steady_deadline) = 0;
  // Ends the wait under way, or lets the next one return at once. Called from
  // any thread with the mutex of the sleeper's `lock` held, after the change
  // the sleeper is to see.
  virtual void wake() = 0;
};

// Where the scheduler reads the time and how it sleeps until a due time. The
// real one reads the system's clocks; tests hand in a fake one.
// Implementations must allow calls from several threads at once.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // The wall clock.
  virtual TimePoint now() = 0;
  // The steady clock: it only ever moves on, by the time that passes (it may
  // stand still while the machine sleeps).
  virtual SteadyPoint steady_now() = 0;
  // A new alarm on these clocks. Throws std::system_error when the system has
  // none to spare.
  [[nodiscard]] virtual std::unique_ptr<Alarm> make_alarm() = 0;
};

// The system's clocks. Their alarm sleeps without waking up in between: it
// ends on time by the steady clock, whatever is done to the wall clock
// meanwhile, and when the wall clock reaches the deadline, also by jumping
// there (on resume from sleep). On Linux a set of the wall clock ends it as
// well, so that a step is seen at once.
TimeSource& system_time();

using JobId = std::uint64_t;

struct JobInfo {
  JobId id;
  std::string name;
  std::chrono::duration<double> interval;
  TimePoint next_run;  // TimePoint::max(): paused
};

// Runs interval jobs until shut down.
//
// run() is the scheduler's loop: it sleeps until the earliest due time and
// starts each due run on a thread of its own, which ends with the run. Runs of
// different jobs never wait for one another: however long some runs take
// (even forever), every other job still runs when due. A job never overlaps
// itself, so it holds at most one thread; an idle scheduler holds no thread
// but run()'s.
// A run is skipped, and its job moved to the next slot, when the job's
// previous run is still going (logged as a warning once per run under way;
// when more runs were skipped during it, their number is logged when it ends)
// or when a job of its exclusion group has a run under way (logged as
// information once per run of that job). A run whose thread cannot be
// started is logged as an error, and so is an error that escapes a run; in
// both cases the job keeps its schedule.
// When the wall clock is set back (more than a second against the steady
// clock), every due time is moved back as much, so that each job waits as
// long as it had still to wait; this is logged once per step as a warning
// (when some job has a due time). run() looks at the clocks whenever it
// wakes: at the earliest due time by either clock and, on Linux, at once when
// the clock is set; add_interval_job() and set_next_run_time() look before
// they take the time. A wall clock that moves on faster than the steady clock
// (resume from sleep) is followed: the runs missed meanwhile come due at
// once, coalesced. Between those moments an idle run() sleeps without waking.
//
// run_soon() asks for one run outside the grid, which is never skipped: it
// waits for the job's own run under way and for its exclusion group to be
// free, and then starts.
//
// Threads: add_interval_job(), jobs(), running_jobs(), set_next_run_time(),
// run_soon() and shutdown() may be called from any thread at any time, job
// runs included. run() is called
// by one thread (the owner's; a second concurrent call throws
// std::logic_error) and blocks it. The destructor shuts down and waits for a
// run() under way on another thread to return; it must not be called from a
// job run. The TimeSource must outlive the scheduler.
class Scheduler {
 public:
  // Starts a thread that calls `body` and returns it; throws std::system_error
  // when no thread can be had, as std::thread's constructor does. Called with
  // the scheduler's lock held: it must not call back into the scheduler.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  struct Options {
    TimeSource* time = nullptr;       // nullptr: system_time()
    ThreadStarter start_thread = {};  // empty: a plain std::thread
  };

  // Throws std::system_error when the time source has no alarm to spare.
  Scheduler();
  explicit Scheduler(Options options);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job that runs `fn` every `interval_minutes` (fractions allowed),
  // first one interval from now. Throws std::invalid_argument, naming the job,
  // for an interval that is not finite, shorter than one second or longer
  // than 100 years, and for an empty `fn`. Jobs with the same non-empty
  // exclusion_group never run at the same time.
  JobId add_interval_job(std::function<void()> fn, double interval_minutes, std::string name,
                         std::string exclusion_group = {});

  // Every job added so far, in the order added; also before run().
  [[nodiscard]] std::vector<JobInfo> jobs() const;

  // The names of the jobs that have a run under way now, in the order the
  // jobs were added. Empty once run() has returned.
  [[nodiscard]] std::vector<std::string> running_jobs() const;

  // Moves a job's next run; the grid of later runs starts there. A time not
  // after now makes the job due at once; TimePoint::max() pauses it. Throws
  // std::out_of_range for an unknown id.
  void set_next_run_time(JobId id, TimePoint when);

  // Runs the job once more as soon as it may run: at once, or, when a run of
  // it or of its exclusion group is under way, as soon as that run has
  // ended; neither skipped nor logged. Its schedule stays as it is (a paused
  // job stays paused). Several calls before that run starts make one run.
  // Throws std::out_of_range for an unknown id.
  void run_soon(JobId id);

  // Runs due jobs until shutdown(), then returns once every job run already
  // under way has finished. Returns at once when shutdown() came first.
  void run();

  // Makes run() return (see there). Idempotent and final.
  void shutdown();

  // Waits until no job run is under way, at most `timeout`; true when that
  // came. Not from a job run (it waits for itself).
  [[nodiscard]] bool wait_idle(std::chrono::milliseconds timeout);

 private:
  // Everything from next_run on changes as the job runs; the rest is fixed
  // when the job is added, and the threads of its runs read name and fn
  // without the lock.
  struct Job {
    JobId id;
    std::string name;
    std::function<void()> fn;
    std::chrono::duration<double> interval_seconds;
    Clock::duration interval;
    std::string group;
    TimePoint next_run;
    bool busy = false;                        // a run is under way
    bool soon = false;                        // run_soon() asked for a run not yet started
    std::uint64_t run = 0;                    // serial number of its latest run started
    int skipped = 0;                          // runs skipped since the run under way began
    std::uint64_t group_skip_logged_for = 0;  // the holder's run its group skip was logged for
  };
  using Threads = std::list<std::thread>;
  struct Notice;

  static void write_notices(const std::vector<Notice>& notices);
  TimePoint read_clocks(std::vector<Notice>& notices);
  void dispatch_due(TimePoint now, std::vector<Notice>& notices);
  void start_run(Job& job);
  void run_on_thread(Threads::iterator self, Job& job);
  void release(Job& job);
  [[nodiscard]] TimePoint earliest_run() const;
  void join_finished(std::unique_lock<std::mutex>& lock);
  void loop(std::unique_lock<std::mutex>& lock);
  void wait_for_runs(std::unique_lock<std::mutex>& lock);
  void notify();

  TimeSource& time_;
  const ThreadStarter start_thread_;
  // What run()'s loop sleeps on; woken with wake_ (see notify()).
  const std::unique_ptr<Alarm> alarm_;

  mutable std::mutex mutex_;  // guards all members below
  // Notified on every change that the end of run(), wait_idle() or the
  // destructor wait for: jobs added or moved, shutdown, a run ending.
  std::condition_variable wake_;
  std::deque<Job> jobs_;  // jobs_[id - 1]; never shrinks, so references stay valid
  std::map<std::string, const Job*, std::less<>> group_holders_;  // group -> job with a run
  Threads threads_;                                               // threads of runs under way
  Threads finished_;  // threads whose run has ended, to be joined
  // The clocks as read last: a wall clock behind seen_wall_ plus the steady
  // time passed since was set back.
  TimePoint seen_wall_;
  SteadyPoint seen_steady_;
  std::uint64_t runs_started_ = 0;
  bool shutdown_ = false;
  bool in_run_ = false;
};

}  // namespace sched
