#pragma once

// When a release that an update search has downloaded and verified is
// installed. An installation ends the program, and with it every engine the
// program runs; so it waits for a moment when no run that must not be cut
// short is under way (a backup, with the retention and the integrity check
// after it), and from that moment on holds new runs back until the process
// has ended. Runs go through begin_run(); the update search asks
// install_now() right before the installer would start.
//
//   - Quiet (no run under way): install_now() holds new runs back and says
//     install. The look and the hold are one step under one lock, so that no
//     run begins between them. Runs may begin again once the installer has
//     come back (installation_over(): it failed, or, in tests, returned).
//   - Runs under way: not now. The first time a release waits, this is
//     logged once (INFO "Update auf <version> wartet, bis keine Sicherung
//     mehr läuft ..."); later searches find it again, verify it again from
//     the update cache and ask again without logging. When the last run
//     under way ends, the nudge given to on_quiet() is called, so that a
//     search looks again at once instead of at its next interval.
//   - Runs under way when the release has waited kLongestUpdateWait since it
//     was first found waiting: the runs are interrupted the way the program's
//     bounded end does it (the engines interrupted, killed if the runs have
//     not ended within the interrupt wait), logged as a WARNING naming the
//     runs, and the release is installed once they have ended, after the
//     kill wait at the latest.
//   - Once the program is ending (program_ending()): nothing is installed.
//
// A newer release in place of the one waiting waits anew. What waits is kept
// in memory: a program that starts searches for updates before its first
// run, when it is always quiet.
//
// Threads: every member may be called from any thread. The nudge is called
// without the lock, on the thread whose run ended last. install_now() with
// an interruption blocks its caller until the runs have ended or the waits
// are over.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sched/scheduler.h"

namespace app {

// How long a release waits for the runs to end before it interrupts them.
inline constexpr std::chrono::hours kLongestUpdateWait{24};

// A release that waits for the runs under way to end.
struct WaitingUpdate {
  std::string version;
  sched::TimePoint since;  // when it was first found waiting
};

enum class InstallStep {
  kInstall,       // no run under way: install now
  kAnnounceWait,  // runs under way, and the release waits from now on
  kWait,          // runs under way, and the release waited already
  kInterrupt,     // runs under way after kLongestUpdateWait: interrupt them, then install
};

struct InstallDecision {
  InstallStep step;
  sched::TimePoint waiting_since;  // for kAnnounceWait, kWait and kInterrupt
};

// The step for `version`, found at `now` while runs are under way or not
// (`quiet`), with `waiting` as known so far, which it updates: once the
// release is installed (or its runs interrupted) nothing waits; a release
// that waits for the first time, or in place of another, waits from `now`.
// A clock set back to before `since` counts as no time waited.
[[nodiscard]] InstallDecision next_install_step(std::optional<WaitingUpdate>& waiting,
                                                const std::string& version, sched::TimePoint now,
                                                bool quiet);

// How the runs are interrupted for a release that waited too long: the
// program's bounded end (app/shutdown.h) in the program.
struct RunInterruption {
  // Interrupt and kill every engine; each gives how many process groups it
  // signalled. From then on no engine starts until resume_engines().
  std::function<std::size_t()> interrupt_engines;
  std::function<std::size_t()> kill_engines;
  std::function<void()> resume_engines;
  // From the interrupt to the kill, and from the kill to the installation.
  std::chrono::milliseconds interrupt_wait{0};
  std::chrono::milliseconds kill_wait{0};
};

class InstallMoment {
 public:
  // A run under way, from begin_run() until it is destroyed. Move-only; the
  // InstallMoment must outlive it.
  class Run {
   public:
    Run(Run&& other) noexcept : moment_(std::exchange(other.moment_, nullptr)), id_(other.id_) {}
    Run& operator=(Run&&) = delete;
    ~Run();

   private:
    friend class InstallMoment;
    Run(InstallMoment& moment, std::uint64_t id) : moment_(&moment), id_(id) {}
    InstallMoment* moment_;
    std::uint64_t id_;
  };

  explicit InstallMoment(RunInterruption interruption);
  InstallMoment(const InstallMoment&) = delete;
  InstallMoment& operator=(const InstallMoment&) = delete;

  // A run named `name` ("backup Alpha") begins; nothing while an
  // installation holds new runs back.
  [[nodiscard]] std::optional<Run> begin_run(std::string name);

  // The names of the runs under way, in the order they began.
  [[nodiscard]] std::vector<std::string> running() const;

  // The nudge: called when the last run under way ends while a release
  // waits, once for each search that found it waiting. Set it before the
  // first run begins.
  void on_quiet(std::function<void()> nudge);

  // Asked by the search that a nudge starts: true when a release waits and
  // no run is under way; otherwise false, and when runs are under way the
  // nudge comes again once they have ended.
  [[nodiscard]] bool look_again();

  // Whether `version` is the release that waits (its changes and download
  // were shown when it was first found).
  [[nodiscard]] bool waiting_for(const std::string& version) const;

  // Right before `version`, found at `now`, would be installed: true to
  // install it now, new runs held back (after an interruption, see above);
  // false when it waits, or the program is ending.
  [[nodiscard]] bool install_now(const std::string& version, sched::TimePoint now);

  // The installer came back: runs may begin again, and engines interrupted
  // for the installation may start again.
  void installation_over();

  // The program ends: nothing is installed from now on, and engines stopped
  // by its end stay stopped.
  void program_ending();

 private:
  // The names of the runs under way; the caller holds mutex_.
  [[nodiscard]] std::vector<std::string> names_of_runs() const;
  void end_run(std::uint64_t id);
  [[nodiscard]] bool await_quiet(std::chrono::milliseconds timeout);
  void interrupt_runs(const std::string& version, sched::TimePoint since);

  const RunInterruption interruption_;

  mutable std::mutex mutex_;       // guards the members below
  std::condition_variable quiet_;  // notified when the last run ends
  std::vector<std::pair<std::uint64_t, std::string>> runs_;
  std::uint64_t last_run_id_ = 0;
  std::optional<WaitingUpdate> waiting_;
  bool look_again_ = false;   // a release waits: nudge when the runs have ended
  bool holding_ = false;      // an installation holds new runs back
  bool interrupted_ = false;  // engines were stopped for that installation
  bool ending_ = false;
  std::function<void()> nudge_;
};

}  // namespace app
