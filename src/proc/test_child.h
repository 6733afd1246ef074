#pragma once

// The child program of the process tests, on both platforms: the test binary
// itself, started again with "--proc-child MODE ..." as its first arguments,
// does what the mode says and exits instead of running the tests. The
// platform's half (test_child_posix_test.cpp, test_child_win32_test.cpp)
// holds the child's side and the few calls the shared contract
// (process_test.cpp) needs of the platform.
//
// Modes of both platforms:
//   env        writes its environment block on standard output, entries
//              ended by NUL
//   exit N     exits with N
//   stderr N   writes N lines of 100 bytes ("0eee...") on standard error,
//              the last without its end, then "done" on standard output
//   wait-input reads standard input to its end, then exits with 0
//   write TEXT writes TEXT on standard output
//   hang       never ends by itself
//   supervise  starts a supervised hang child, writes its process id, and
//              exits without waiting for it once a line comes in
//   detach     starts a hang child (in a new console on Windows), lets it
//              go, writes its process id and exits

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "proc/process.h"

namespace proc::test_child {

// The argument vector that starts this test program as a child in the mode
// `mode_and_arguments` names.
[[nodiscard]] std::vector<std::string> argv(const std::vector<std::string>& mode_and_arguments);

// The status wait() gives for a child that terminate() or kill ended.
inline constexpr int kKilled = -9;

// Environment entries as a child's report and a block given to it compare:
// as they are on POSIX; on Windows sorted (the order CreateProcessW wants)
// and without the variables Wine adds to every process it starts.
[[nodiscard]] std::vector<std::string> comparable(std::vector<std::string> entries);

// This process's environment, entry by entry, in its order.
[[nodiscard]] std::vector<std::string> process_environment();

// Sets (or, with no value, removes) a variable of this process's
// environment. Only from the test's thread, with no child being started.
void set_process_variable(const std::string& name, const std::string& value);
void unset_process_variable(const std::string& name);

// What a child block needs beyond the test's own variables for the child
// to start at all ("SystemRoot" on Windows; nothing on POSIX), as entries.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> essential_variables();

// True when a broken pipe has left a signal pending for this process (only
// POSIX has such a signal).
[[nodiscard]] bool broken_pipe_signal_pending();

// Ends the process `pid` at once, from any thread.
void kill_process(long pid);

// True while the process `pid` runs.
[[nodiscard]] bool running(long pid);

// Ends a child this process started and let go; true once it is gone (on
// POSIX: reaped, as it is still this process's child).
[[nodiscard]] bool end_detached(long pid);

// A process known by its id (one that a child reported of its own child),
// opened at once, while it is known to run: from then on its id cannot pass
// to a process started later, so that looking at it or ending it never
// reaches another program. Windows, and Wine more so, hand an id on soon
// after its process ended; another test's program may have it by then.
class HeldProcess {
 public:
  explicit HeldProcess(long pid);
  ~HeldProcess();
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

  [[nodiscard]] bool running() const;
  // True once it has ended, waiting at most `limit`.
  [[nodiscard]] bool ends_within(std::chrono::milliseconds limit) const;
  // Ends it at once, if it still runs.
  void kill() const;

 private:
  std::intptr_t handle_ = -1;
};

// A pipe of this process whose ends children could inherit, as other code
// may open one. Used from one thread.
class InheritablePipe {
 public:
  InheritablePipe();
  ~InheritablePipe();
  InheritablePipe(const InheritablePipe&) = delete;
  InheritablePipe& operator=(const InheritablePipe&) = delete;

  void close_write_end();
  // True when the pipe is broken: no process holds its write end.
  [[nodiscard]] bool broken() const;

 private:
  std::intptr_t read_end_ = -1;
  std::intptr_t write_end_ = -1;
};

// Entries of a NUL-separated list.
// All a pipe gives until its end.
inline std::string read_to_end(Pipe& pipe) {
  std::string text;
  char buffer[4096];
  while (std::size_t count = pipe.read(buffer, sizeof buffer)) text.append(buffer, count);
  return text;
}

inline std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    parts.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

// Runs `on_timeout` once if it is still alive after `limit`: a test whose
// child would block forever (the fault under test) kills it and fails
// instead of hanging.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::function<void()> on_timeout)
      : on_timeout_(std::move(on_timeout)), thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            on_timeout_();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  [[nodiscard]] bool fired() const { return fired_; }

 private:
  std::function<void()> on_timeout_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace proc::test_child
