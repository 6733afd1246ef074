#include "sched/scheduler.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "sched/fake_time.h"

namespace sched {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 10s;  // bound of every wait, so that a fault fails instead of hanging
constexpr TimePoint kT0 = FakeTime::kStart;
// A timer on the system's wall clock may fire up to a tick (Windows: some
// 16 ms) before the clock shows its time.
constexpr auto kWallClockTick = 20ms;

// A count that threads raise and tests wait on, with a bound.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++value_;
    cv_.notify_all();
  }
  [[nodiscard]] bool await(int at_least) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kTimeout, [&] { return value_ >= at_least; });
  }
  [[nodiscard]] int value() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int value_ = 0;
};

// Held shut by the test; job runs wait at it (bounded) until it opens.
class Gate {
 public:
  void open() { count_.add(); }
  bool pass() { return count_.await(1); }

 private:
  Counter count_;
};

// Runs scheduler.run() on a thread of its own, then `after` on that thread.
// stop() (also on destruction) shuts the scheduler down and joins; a run()
// that does not return within the bound ends the test program, as there is no
// safe way to abandon it.
class RunThread {
 public:
  explicit RunThread(Scheduler& scheduler, std::function<void()> after = {})
      : scheduler_(scheduler), thread_([this, after = std::move(after)] {
          scheduler_.run();
          if (after) after();
          returned_.add();
        }) {}
  ~RunThread() { stop(); }
  RunThread(const RunThread&) = delete;
  RunThread& operator=(const RunThread&) = delete;

  void stop() {
    scheduler_.shutdown();
    join();
  }
  void join() {
    if (!thread_.joinable()) return;
    if (!returned_.await(1)) {
      std::fputs("Scheduler::run() did not return after shutdown()\n", stderr);
      std::abort();
    }
    thread_.join();
  }

 private:
  Scheduler& scheduler_;
  Counter returned_;
  std::thread thread_;
};

// Waits, at most kTimeout, until the jobs with a run under way are `names`.
// (A run counts as under way until the scheduler has seen it end, a little
// after the job's function returned.)
[[nodiscard]] bool await_running(const Scheduler& scheduler,
                                 const std::vector<std::string>& names) {
  auto give_up = std::chrono::steady_clock::now() + kTimeout;
  while (scheduler.running_jobs() != names) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A time as the tests write it: "T0+90s", or "never" for TimePoint::max().
std::string text(TimePoint t) {
  if (t == TimePoint::max()) return "never";
  return fmt::format("T0{:+}s", std::chrono::duration<double>(t - kT0).count());
}
// The same for the steady clock: "S0+90s".
std::string text(SteadyPoint t) {
  if (t == SteadyPoint::max()) return "never";
  return fmt::format("S0{:+}s", std::chrono::duration<double>(t - FakeTime::kSteadyStart).count());
}
std::string at(Clock::duration since_t0) {
  return text(kT0 + since_t0);
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    log_path_ = std::filesystem::temp_directory_path() /
                fmt::format("morvane-sched-test-{}-{}.log", ::getpid(), ++serial);
    std::filesystem::remove(log_path_);
    logging::log_to_file(log_path_, logging::Level::kDebug);
  }
  void TearDown() override {
    logging::log_to_stderr(logging::Level::kDebug);
    std::filesystem::remove(log_path_);
  }

  [[nodiscard]] std::string log_text() const {
    std::ifstream in(log_path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Until when the scheduler sleeps once it has seen the latest time.
  [[nodiscard]] std::string sleeps_until() {
    std::optional<FakeTime::Sleep> sleep = time_.await_sleeper();
    return sleep ? text(sleep->until) : "no sleeper";
  }
  // The same with the deadline on the steady clock: "T0+90s, S0+90s".
  [[nodiscard]] std::string sleeps_until_on_both_clocks() {
    std::optional<FakeTime::Sleep> sleep = time_.await_sleeper();
    return sleep ? text(sleep->until) + ", " + text(sleep->steady_until) : "no sleeper";
  }

  [[nodiscard]] Scheduler::Options options() { return {.time = &time_}; }

  FakeTime time_;
  std::filesystem::path log_path_;
};

TEST_F(SchedulerTest, ListsJobsWithTheirIntervalAndFirstRun) {
  struct Case {
    double minutes;
    std::chrono::duration<double> interval;
  };
  const Case cases[] = {{1.5, 90s}, {0.25, 15s}, {1440, 24h}, {1.0 / 60, 1s}};
  Scheduler scheduler(options());
  for (const Case& c : cases) {
    scheduler.add_interval_job([] {}, c.minutes, fmt::format("every {}", c.minutes), "group");
  }
  std::vector<JobInfo> jobs = scheduler.jobs();
  ASSERT_EQ(jobs.size(), std::size(cases));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(cases[i].minutes);
    EXPECT_EQ(jobs[i].id, i + 1);
    EXPECT_EQ(jobs[i].name, fmt::format("every {}", cases[i].minutes));
    EXPECT_EQ(jobs[i].interval, cases[i].interval);
    EXPECT_EQ(text(jobs[i].next_run), at(std::chrono::round<Clock::duration>(cases[i].interval)));
  }
}

TEST_F(SchedulerTest, RejectsAnIntervalThatIsNotFiniteOrShorterThanASecond) {
  struct Case {
    double minutes;
    const char* shown;
  };
  const Case cases[] = {{0, "0"},
                        {-1, "-1"},
                        {std::numeric_limits<double>::quiet_NaN(), "nan"},
                        {std::numeric_limits<double>::infinity(), "inf"},
                        {-std::numeric_limits<double>::infinity(), "-inf"},
                        {1e-15, "1e-15"},  // rounds to no time at all
                        {1e-9, "1e-09"},
                        {0.0166, "0.0166"},  // 996 ms
                        {1e300, "1e+300"}};
  Scheduler scheduler(options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    try {
      scheduler.add_interval_job([] {}, c.minutes, "Backup Projekte");
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                fmt::format("Invalid interval for job \"Backup Projekte\": {} minutes (it must be "
                            "finite, at least 1 second and at most 100 years)",
                            c.shown));
    }
  }
  EXPECT_TRUE(scheduler.jobs().empty());
}

TEST_F(SchedulerTest, SetNextRunTimeOfAnUnknownJobThrows) {
  Scheduler scheduler(options());
  JobId id = scheduler.add_interval_job([] {}, 1, "job");
  for (JobId unknown : {JobId{0}, id + 1}) {
    SCOPED_TRACE(unknown);
    try {
      scheduler.set_next_run_time(unknown, kT0);
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("No job with id {}", unknown));
    }
  }
}

TEST_F(SchedulerTest, JobsSetToNowBeforeRunStartTogether) {
  constexpr int kJobs = 3;
  Scheduler scheduler(options());
  Counter arrived;
  std::atomic<int> met_all{0};
  for (int i = 0; i < kJobs; ++i) {
    JobId id = scheduler.add_interval_job(
        [&] {
          arrived.add();
          if (arrived.await(kJobs)) ++met_all;  // every run waits here for all the others
        },
        60, fmt::format("job {}", i));
    scheduler.set_next_run_time(id, time_.now());
  }
  RunThread runner(scheduler);
  ASSERT_TRUE(arrived.await(kJobs));
  runner.stop();
  EXPECT_EQ(met_all, kJobs);
  for (const JobInfo& job : scheduler.jobs()) EXPECT_EQ(text(job.next_run), at(60min));
  EXPECT_EQ(log_text(), "");
}

// Runs that never end, more of them than any pool of threads would hold, do not
// hold up the runs of other jobs. running_jobs() lists the runs under way,
// also to a job run.
TEST_F(SchedulerTest, RunsThatNeverEndDoNotDelayOtherJobs) {
  constexpr int kHung = 12;
  Scheduler scheduler(options());
  Counter hung_started;
  Gate gate;
  Counter quick_runs;
  std::vector<std::string> seen_by_quick;
  std::vector<std::string> all_names;
  std::vector<std::string> hung_names;
  auto add_hung = [&](int i) {
    all_names.push_back(fmt::format("hung {}", i));
    hung_names.push_back(all_names.back());
    scheduler.add_interval_job(
        [&] {
          hung_started.add();
          EXPECT_TRUE(gate.pass());
        },
        1, all_names.back());
  };
  for (int i = 0; i < kHung / 2; ++i) add_hung(i);
  all_names.push_back("quick");
  scheduler.add_interval_job(
      [&] {
        if (quick_runs.value() == 0) seen_by_quick = scheduler.running_jobs();
        quick_runs.add();
      },
      1, "quick");
  for (int i = kHung / 2; i < kHung; ++i) add_hung(i);
  EXPECT_EQ(scheduler.running_jobs(), std::vector<std::string>{});
  RunThread runner(scheduler);
  ASSERT_TRUE(time_.await_sleeper_until(kT0 + 1min));

  time_.advance(1min);
  ASSERT_TRUE(hung_started.await(kHung));
  for (int slot = 1; slot <= 3; ++slot) {
    SCOPED_TRACE(slot);
    ASSERT_TRUE(quick_runs.await(slot));
    ASSERT_TRUE(await_running(scheduler, hung_names));  // else the next slot finds it running
    EXPECT_EQ(sleeps_until(), at((slot + 1) * 1min));
    time_.advance(1min);
  }
  ASSERT_TRUE(quick_runs.await(4));
  EXPECT_EQ(seen_by_quick, all_names);
  gate.open();
  ASSERT_TRUE(scheduler.wait_idle(kTimeout));
  EXPECT_EQ(scheduler.running_jobs(), std::vector<std::string>{});
  runner.stop();
  EXPECT_EQ(hung_started.value(), kHung);
}

TEST_F(SchedulerTest, ARunWhoseThreadCannotStartIsLoggedAndTheJobKeepsItsSchedule) {
  std::atomic<int> starts{0};
  Scheduler::Options opts = options();
  opts.start_thread = [&](std::function<void()> body) {
    if (++starts == 1) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  };
  Scheduler scheduler(opts);
  Counter runs_a;
  Counter runs_b;
  scheduler.add_interval_job([&] { runs_a.add(); }, 1, "Backup A", "disk");
  scheduler.add_interval_job([&] { runs_b.add(); }, 1, "Backup B", "disk");
  RunThread runner(scheduler);
  ASSERT_TRUE(time_.await_sleeper_until(kT0 + 1min));

  time_.advance(1min);  // A gets no thread; B of its group is free to run
  ASSERT_TRUE(runs_b.await(1));
  EXPECT_EQ(sleeps_until(), at(2min));
  ASSERT_TRUE(scheduler.wait_idle(kTimeout));

  time_.advance(1min);  // A's next slot finds it neither running nor holding its group
  ASSERT_TRUE(runs_a.await(1));
  runner.stop();
  EXPECT_EQ(runs_a.value(), 1);
  EXPECT_EQ(log_text(),
            "ERROR:sched:Run of job \"Backup A\" could not start: no thread could be started for "
            "it (Resource temporarily unavailable)\n"
            "INFO:sched:Run of job \"Backup B\" skipped: job \"Backup A\" of its exclusion group "
            "\"disk\" is running\n");
}

TEST_F(SchedulerTest, RunsOnTheIntervalGrid) {
  Scheduler scheduler(options());
  Counter runs;
  RunThread runner(scheduler);
  EXPECT_EQ(sleeps_until(), "never");  // no job: no deadline

  JobId id = scheduler.add_interval_job([&] { runs.add(); }, 1.5, "job");
  ASSERT_TRUE(time_.await_sleeper_until(kT0 + 90s));

  time_.advance(89s);
  EXPECT_EQ(sleeps_until(), at(90s));
  EXPECT_EQ(runs.value(), 0);

  time_.advance(31s);  // half a minute late: the next slot stays on the grid
  ASSERT_TRUE(runs.await(1));
  EXPECT_EQ(sleeps_until(), at(180s));
  ASSERT_TRUE(scheduler.wait_idle(kTimeout));  // else the next slot would find it running

  time_.advance(60s);
  ASSERT_TRUE(runs.await(2));
  EXPECT_EQ(sleeps_until(), at(270s));
  EXPECT_EQ(text(scheduler.jobs()[0].next_run), at(270s));
  ASSERT_TRUE(scheduler.wait_idle(kTimeout));

  scheduler.set_next_run_time(id, kT0 + 200s);
  ASSERT_TRUE(time_.await_sleeper_until(kT0 + 200s));
  time_.advance(20s);
  ASSERT_TRUE(runs.await(3));
  EXPECT_EQ(sleeps_until(), at(290s));  // the grid now starts at the time set

  runner.stop();
  EXPECT_EQ(runs.value(), 3);
  EXPECT_EQ(log_text(), "");
}

// Whether the machine was awake (both clocks moved on) or slept (the wall
// clock jumped, the steady one stood still), the missed runs come as one, at
// once, and the grid stays.
TEST_F(SchedulerTest, CoalescesRunsMissedWhileTheClockJumped) {
  struct Case {
    const char* what;
    std::function<void(FakeTime&)> jump;
  };
  const Case cases[] = {
      {"awake", [](FakeTime& time) { time.advance(503min); }},
      {"asleep", [](FakeTime& time) { time.set(time.now() + 503min); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTime time;
    Scheduler scheduler({.time = &time});
    Counter runs;
    scheduler.add_interval_job([&] { runs.add(); }, 10, "job");
    RunThread runner(scheduler);
    ASSERT_TRUE(time.await_sleeper_until(kT0 + 10min));

    c.jump(time);  // fifty slots missed
    ASSERT_TRUE(runs.await(1));
    ASSERT_TRUE(time.await_sleeper_until(kT0 + 510min));
    EXPECT_EQ(runs.value(), 1);
    ASSERT_TRUE(scheduler.wait_idle(kTimeout));

    time.advance(7min);
    ASSERT_TRUE(runs.await(2));
    ASSERT_TRUE(time.await_sleeper_until(kT0 + 520min));

    runner.stop();
    EXPECT_EQ(runs.value(), 2);
  }
  EXPECT_EQ(log_text(), "");
}

// The wall clock set back while jobs wait: each job still waits as long as it
// had to, on the steady clock, and the step is logged once. A difference
// below a second is reading noise and moves nothing.
TEST_F(SchedulerTest, MovesDueTimesBackWhenTheClockIsSetBack) {
  Scheduler scheduler(options());
  Counter runs;
  JobId a = scheduler.add_interval_job([&] { runs.add(); }, 10, "Backup A");
  JobId b = scheduler.add_interval_job([] {}, 60, "Backup B");
  JobId paused = scheduler.add_interval_job([] {}, 60, "paused");
  scheduler.set_next_run_time(paused, TimePoint::max());
  RunThread runner(scheduler);
  EXPECT_EQ(sleeps_until_on_both_clocks(), "T0+600s, S0+600s");
  time_.advance(4min);
  EXPECT_EQ(sleeps_until_on_both_clocks(), "T0+600s, S0+600s");

  time_.set(time_.now() - (1h + 30min + 5s));  // to T0-5165s
  EXPECT_EQ(sleeps_until_on_both_clocks(), "T0-4805s, S0+600s");
  time_.set(time_.now() - 900ms);
  EXPECT_EQ(sleeps_until_on_both_clocks(), "T0-4805s, S0+600.9s");

  time_.advance(6min + 900ms);
  ASSERT_TRUE(runs.await(1));
  EXPECT_EQ(sleeps_until_on_both_clocks(), "T0-4205s, S0+1200.9s");
  runner.stop();

  std::vector<JobInfo> jobs = scheduler.jobs();
  EXPECT_EQ(text(jobs[a - 1].next_run), "T0-4205s");
  EXPECT_EQ(text(jobs[b - 1].next_run), "T0-1805s");
  EXPECT_EQ(text(jobs[paused - 1].next_run), "never");
  EXPECT_EQ(log_text(),
            "WARNING:sched:The system clock was set back by 1 hour 30 minutes 5 seconds; every "
            "job's next run was moved back as much, so that each job waits as long as it still "
            "had to\n");
}

// A time handed in after the clock was set back is meant on the clock as it
// is now: the step moves only the due times from before it.
TEST_F(SchedulerTest, ATimeSetAfterTheClockWasSetBackStaysAsGiven) {
  Scheduler scheduler(options());
  JobId before = scheduler.add_interval_job([] {}, 10, "before");
  JobId moved = scheduler.add_interval_job([] {}, 10, "moved");
  time_.set(kT0 - 2 * 24h);
  scheduler.set_next_run_time(moved, kT0 - 2 * 24h + 5min);
  JobId after = scheduler.add_interval_job([] {}, 10, "after");

  std::vector<JobInfo> jobs = scheduler.jobs();
  EXPECT_EQ(text(jobs[before - 1].next_run), at(-2 * 24h + 10min));
  EXPECT_EQ(text(jobs[moved - 1].next_run), at(-2 * 24h + 5min));
  EXPECT_EQ(text(jobs[after - 1].next_run), at(-2 * 24h + 10min));
  EXPECT_EQ(log_text(),
            "WARNING:sched:The system clock was set back by 2 days; every job's next run was "
            "moved back as much, so that each job waits as long as it still had to\n");
}

// Time that passes between the readings of the two clocks is no step: here a
// minute passes right after each reading of the wall clock, once armed.
TEST_F(SchedulerTest, TimePassingWhileTheClocksAreReadIsNoStep) {
  class Moving final : public TimeSource {
   public:
    explicit Moving(FakeTime& time) : time_(time) {}
    TimePoint now() override {
      TimePoint wall = time_.now();
      if (armed) time_.advance(1min);
      return wall;
    }
    SteadyPoint steady_now() override { return time_.steady_now(); }
    std::unique_ptr<Alarm> make_alarm() override { return time_.make_alarm(); }
    bool armed = false;

   private:
    FakeTime& time_;
  };
  Moving moving(time_);
  Scheduler scheduler({.time = &moving});
  JobId id = scheduler.add_interval_job([] {}, 10, "job");
  moving.armed = true;
  scheduler.set_next_run_time(id, kT0 + 20min);
  scheduler.add_interval_job([] {}, 10, "another");
  moving.armed = false;

  std::vector<JobInfo> jobs = scheduler.jobs();
  EXPECT_EQ(text(jobs[0].next_run), at(20min));
  EXPECT_EQ(log_text(), "");
}

// The first slot that falls due while a run is going is logged; the further
// ones are counted and told when the run ends. The next run starts afresh.
TEST_F(SchedulerTest, SkipsARunWhileThePreviousRunIsGoingAndLogsItOncePerRun) {
  Scheduler scheduler(options());
  Counter runs;
  Counter opened;  // run k waits until the test has opened k times
  scheduler.add_interval_job(
      [&] {
        runs.add();
        EXPECT_TRUE(opened.await(runs.value()));
      },
      1, "Backup Dokumente");
  RunThread runner(scheduler);
  ASSERT_TRUE(time_.await_sleeper_until(kT0 + 1min));

  time_.advance(1min);
  ASSERT_TRUE(runs.await(1));
  EXPECT_EQ(sleeps_until(), at(2min));
  EXPECT_EQ(scheduler.running_jobs(), std::vector<std::string>{"Backup Dokumente"});
  for (int slot = 2; slot <= 4; ++slot) {
    SCOPED_TRACE(slot);
    time_.advance(1min);
    EXPECT_EQ(sleeps_until(), at((slot + 1) * 1min));
  }
  opened.add();
  ASSERT_TRUE(scheduler.wait_idle(kTimeout));
  EXPECT_EQ(scheduler.running_jobs(), std::vector<std::string>{});

  time_.advance(1min);  // slot 5: a run again
  ASSERT_TRUE(runs.await(2));
  EXPECT_EQ(sleeps_until(), at(6min));
  time_.advance(1min);
  EXPECT_EQ(sleeps_until(), at(7min));
  opened.add();
  runner.stop();

  EXPECT_EQ(runs.value(), 2);
  EXPECT_EQ(log_text(),
            "WARNING:sched:Run of job \"Backup Dokumente\" skipped: its previous run is still "
            "going\n"
            "INFO:sched:Run of job \"Backup Dokumente\" ended; 3 runs of the job were skipped "
            "while it was going\n"
            "WARNING:sched:Run of job \"Backup Dokumente\" skipped: its previous run is still "
            "going\n");
}

TEST_F(SchedulerTest, JobsOfAnExclusionGroupNeverRunTogether) {
  Scheduler scheduler(options());
  Counter started;
  Gate gate;
  std::atomic<int> disk_runs{0};
  std::atomic<int> other_runs{0};
  auto disk_job = [&] {
    ++disk_runs;
    started.add();
    EXPECT_TRUE(gate.pass());
  };
  JobId a = scheduler.add_interval_job(disk_job, 60, "Backup A", "disk");
  JobId b = scheduler.add_interval_job(disk_job, 60, "Backup B", "disk");
  JobId c = scheduler.add_interval_job(
      [&] {
        ++other_runs;
        started.add();
      },
      60, "Update", "net");
  for (JobId id : {a, b, c}) scheduler.set_next_run_time(id, time_.now());

  RunThread runner(scheduler);
  ASSERT_TRUE(started.await(2));  // A, and C of another group while A runs
  EXPECT_EQ(sleeps_until(), at(60min));
  EXPECT_EQ(disk_runs, 1);
  EXPECT_EQ(text(scheduler.jobs()[b - 1].next_run), at(60min));

  scheduler.set_next_run_time(c, TimePoint::max());
  time_.advance(60min);  // A still runs: B is skipped again, and not logged again
  EXPECT_EQ(sleeps_until(), at(120min));
  EXPECT_EQ(disk_runs, 1);

  gate.open();
  ASSERT_TRUE(scheduler.wait_idle(kTimeout));
  scheduler.set_next_run_time(b, time_.now());  // the group is free again
  ASSERT_TRUE(started.await(3));
  runner.stop();
  EXPECT_EQ(disk_runs, 2);
  EXPECT_EQ(other_runs, 1);
  EXPECT_EQ(log_text(),
            "INFO:sched:Run of job \"Backup B\" skipped: job \"Backup A\" of its exclusion group "
            "\"disk\" is running\n"
            "WARNING:sched:Run of job \"Backup A\" skipped: its previous run is still going\n");
}

// A run asked for outside the grid starts at once when the job is free, else
// right after the run under way, its own or its group's; it is never skipped
// nor logged, several asks make one run, and the schedule stays as it was.
TEST_F(SchedulerTest, RunSoonRunsOnceTheJobAndItsGroupAreFreeAndKeepsTheSchedule) {
  Scheduler scheduler(options());
  Counter runs;
  Counter opened;  // run k waits until the test has opened k times
  Counter searches;
  Gate search_gate;
  const JobId search = scheduler.add_interval_job(
      [&] {
        searches.add();
        EXPECT_TRUE(search_gate.pass());
      },
      45, "search", "update");
  const JobId soon = scheduler.add_interval_job(
      [&] {
        runs.add();
        EXPECT_TRUE(opened.await(runs.value()));
      },
      45, "recheck", "update");
  scheduler.set_next_run_time(soon, TimePoint::max());
  RunThread runner(scheduler);
  ASSERT_TRUE(time_.await_sleeper_until(kT0 + 45min));
  // Until the scheduler has seen everything asked so far and sleeps again.
  const auto looked = [&] {
    time_.advance(0s);
    return sleeps_until();
  };

  scheduler.run_soon(soon);  // paused and free: at once
  ASSERT_TRUE(runs.await(1));
  scheduler.run_soon(soon);  // while it runs: once more, after it
  scheduler.run_soon(soon);
  EXPECT_EQ(looked(), at(45min));
  EXPECT_EQ(runs.value(), 1);
  opened.add();
  ASSERT_TRUE(runs.await(2));
  opened.add();
  ASSERT_TRUE(scheduler.wait_idle(kTimeout));
  EXPECT_EQ(looked(), at(45min));
  EXPECT_EQ(runs.value(), 2);

  scheduler.set_next_run_time(search, time_.now());
  ASSERT_TRUE(searches.await(1));
  scheduler.run_soon(soon);  // its group is held: after the search
  EXPECT_EQ(looked(), at(45min));
  EXPECT_EQ(runs.value(), 2);
  opened.add();
  search_gate.open();
  ASSERT_TRUE(runs.await(3));
  ASSERT_TRUE(scheduler.wait_idle(kTimeout));
  runner.stop();

  EXPECT_EQ(runs.value(), 3);
  EXPECT_EQ(text(scheduler.jobs()[soon - 1].next_run), "never");
  EXPECT_EQ(text(scheduler.jobs()[search - 1].next_run), at(45min));
  EXPECT_EQ(log_text(), "");
  EXPECT_THROW(scheduler.run_soon(soon + 1), std::out_of_range);
}

TEST_F(SchedulerTest, LogsAnErrorOfARunAndKeepsTheSchedule) {
  struct Case {
    const char* what;
    std::function<void()> raise;
    const char* details;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("Platte voll"); }, "  Platte voll"},
      {"anything else", [] { throw 42; }, "  unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::resize_file(log_path_, 0);
    FakeTime time;
    Scheduler scheduler({.time = &time});
    Counter runs;
    JobId failing = scheduler.add_interval_job(
        [&] {
          runs.add();
          c.raise();
        },
        1, "Backup Fotos");
    RunThread runner(scheduler);

    time.advance(1min);
    ASSERT_TRUE(runs.await(1));
    ASSERT_TRUE(scheduler.wait_idle(kTimeout));
    time.advance(1min);
    ASSERT_TRUE(runs.await(2));
    runner.stop();

    EXPECT_EQ(text(scheduler.jobs()[failing - 1].next_run), at(3min));
    std::string record =
        fmt::format("ERROR:sched:Job \"Backup Fotos\" raised an error\n{}\n", c.details);
    EXPECT_EQ(log_text(), record + record);
  }
}

TEST_F(SchedulerTest, ShutdownMakesRunReturn) {
  enum class From { kAnotherThread, kAJob, kBeforeRun };
  for (From from : {From::kAnotherThread, From::kAJob, From::kBeforeRun}) {
    SCOPED_TRACE(static_cast<int>(from));
    Scheduler scheduler(options());
    std::atomic<bool> job_done{false};
    JobId id = scheduler.add_interval_job(
        [&] {
          scheduler.shutdown();
          scheduler.shutdown();  // idempotent
          job_done = true;
        },
        60, "job");
    if (from == From::kAJob) scheduler.set_next_run_time(id, time_.now());
    if (from == From::kBeforeRun) scheduler.shutdown();

    bool done_when_run_returned = false;
    RunThread runner(scheduler, [&] { done_when_run_returned = job_done; });
    if (from == From::kAnotherThread) {
      ASSERT_TRUE(time_.await_sleeper());
      scheduler.shutdown();
    }
    runner.join();
    EXPECT_EQ(done_when_run_returned, from == From::kAJob);
  }
  EXPECT_EQ(log_text(), "");
}

TEST_F(SchedulerTest, RunCannotBeEnteredTwice) {
  Scheduler scheduler(options());
  RunThread runner(scheduler);
  ASSERT_TRUE(time_.await_sleeper());
  EXPECT_THROW(scheduler.run(), std::logic_error);
}

TEST_F(SchedulerTest, RunsOnTheSystemClock) {
  Scheduler scheduler;
  Counter runs;
  JobId id = scheduler.add_interval_job([&] { runs.add(); }, 60, "job");
  RunThread runner(scheduler);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    scheduler.set_next_run_time(id, Clock::now() + 50ms);
    EXPECT_TRUE(runs.await(run));
  }
}

// On the system's clocks an idle scheduler sleeps until the due time in one
// piece, and a job added or moved wakes it at once.
TEST_F(SchedulerTest, SleepsOnTheSystemClockUntilTheDueTimeInOnePiece) {
  // The system's clocks, counting the sleeps that ended before both their
  // deadlines although nobody woke them since the sleep before began.
  class Recording final : public TimeSource {
   public:
    TimePoint now() override { return system_time().now(); }
    SteadyPoint steady_now() override { return system_time().steady_now(); }
    std::unique_ptr<Alarm> make_alarm() override {
      return std::make_unique<RecordingAlarm>(*this, system_time().make_alarm());
    }
    int sleeps() {
      std::lock_guard lock(mutex_);
      return sleeps_;
    }
    int unprompted_wake_ups() {
      std::lock_guard lock(mutex_);
      return unprompted_;
    }

   private:
    class RecordingAlarm final : public Alarm {
     public:
      RecordingAlarm(Recording& source, std::unique_ptr<Alarm> alarm)
          : source_(source), alarm_(std::move(alarm)) {}
      void wait_until(std::unique_lock<std::mutex>& lock, TimePoint deadline,
                      SteadyPoint steady_deadline) override {
        int wakes_before = 0;
        {
          std::lock_guard record(source_.mutex_);
          ++source_.sleeps_;
          wakes_before = std::exchange(wakes_at_previous_start_, source_.wakes_);
        }
        alarm_->wait_until(lock, deadline, steady_deadline);
        bool early = (deadline == TimePoint::max() || Clock::now() < deadline - kWallClockTick) &&
                     SteadyClock::now() < steady_deadline;
        std::lock_guard record(source_.mutex_);
        if (early && source_.wakes_ == wakes_before) ++source_.unprompted_;
      }
      void wake() override {
        {
          std::lock_guard record(source_.mutex_);
          ++source_.wakes_;
        }
        alarm_->wake();
      }

     private:
      Recording& source_;
      std::unique_ptr<Alarm> alarm_;
      int wakes_at_previous_start_ = 0;
    };

    std::mutex mutex_;  // guards the members below
    int sleeps_ = 0;
    int wakes_ = 0;
    int unprompted_ = 0;
  };

  Recording time;
  Scheduler scheduler({.time = &time});
  Counter runs;
  RunThread runner(scheduler);
  // Added while run() sleeps with no job: due in a second.
  JobId id = scheduler.add_interval_job([&] { runs.add(); }, 1.0 / 60, "job");
  ASSERT_TRUE(runs.await(1));

  TimePoint due = Clock::now() + 2500ms;
  scheduler.set_next_run_time(id, due);
  ASSERT_TRUE(runs.await(2));
  EXPECT_GE(Clock::now(), due - kWallClockTick);
  runner.stop();
  EXPECT_GT(time.sleeps(), 0);
  EXPECT_EQ(time.unprompted_wake_ups(), 0);
  EXPECT_EQ(log_text(), "");
}

}  // namespace
}  // namespace sched
