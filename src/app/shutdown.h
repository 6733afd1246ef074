#pragma once

// The end of the program, bounded in time: asked to end, the program starts
// no new run and waits a while for the runs under way; then it interrupts
// their engines, then kills them, and if runs still have not finished it ends
// the process without them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/update/install_moment.h"

namespace sched {
class Scheduler;
}

namespace app {

// How long runs under way may go on after the first request to end.
inline constexpr std::chrono::seconds kStopGrace{60};
// From the engines' interrupt (SIGINT: restic removes its lock and exits) to
// their kill.
inline constexpr std::chrono::seconds kInterruptWait{10};
// From the kill to the end of the process, for runs that still have not
// finished (something other than an engine hangs).
inline constexpr std::chrono::seconds kKillWait{5};

// What a Shutdown does at each step. Every member is called at most once.
struct ShutdownActions {
  std::function<void()> stop_new_runs;
  // Names of the runs under way, for the log.
  std::function<std::vector<std::string>()> running;
  // Interrupt and kill every engine; each gives how many process groups it
  // signalled.
  std::function<std::size_t()> interrupt_engines;
  std::function<std::size_t()> kill_engines;
  // Ends the process with status 0; in the program it does not return.
  std::function<void()> end_process;
};

struct ShutdownTiming {
  std::chrono::milliseconds grace = kStopGrace;
  std::chrono::milliseconds interrupt_wait = kInterruptWait;
  std::chrono::milliseconds kill_wait = kKillWait;
};

// The steps of the end, each logged as one record under the logger "app":
//   1. the first request(): stop_new_runs, and the runs still under way are
//      named (INFO; DEBUG when there are none);
//   2. grace later: interrupt_engines (WARNING);
//   3. interrupt_wait later: kill_engines (ERROR);
//   4. kill_wait later: end_process (ERROR).
// Every further request() takes the next step at once. finished(), once the
// runs are over, ends the sequence wherever it is.
//
// Threads: request() and finished() may be called from any thread, any number
// of times; steps 2 to 4 run on a thread of this object. The destructor calls
// finished() and joins that thread; it must not run inside an action.
class Shutdown {
 public:
  explicit Shutdown(ShutdownActions actions, ShutdownTiming timing = {});
  ~Shutdown();
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;

  void request();
  void finished();

 private:
  enum class Step { kInterrupt, kKill, kEnd };

  void watch();
  void take(Step step, bool requested);

  const ShutdownActions actions_;
  const ShutdownTiming timing_;

  std::mutex mutex_;  // guards the members below
  std::condition_variable wake_;
  bool requested_ = false;  // the first request came
  bool started_ = false;    // its step is done: the waits run from here
  int hurries_ = 0;         // further requests not yet taken as a step
  bool finished_ = false;
  std::thread watcher_;  // last: started when the members above are ready
};

// The program's actions: no installation from then on and the scheduler's
// shutdown(), its running_jobs(), the supervised children's interrupt and
// kill, and an end of the process with status 0 after flushing the C streams
// (std::_Exit, no static destructors).
[[nodiscard]] ShutdownActions program_actions(sched::Scheduler& scheduler, InstallMoment& moment);

// Steps 2 and 3 above for an update that waited too long for the runs to end
// (app/update/install_moment.h): the supervised children's interrupt, their
// kill kInterruptWait later, then kKillWait for the runs to end; their start
// resumed (proc::resume_supervised) when the installation fails.
[[nodiscard]] RunInterruption bounded_interruption();

}  // namespace app
