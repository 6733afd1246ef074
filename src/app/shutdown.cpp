#include "app/shutdown.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "app/update/run_texts.h"
#include "log/log.h"
#include "proc/process.h"
#include "sched/scheduler.h"

namespace app {
namespace {

const logging::Logger kAppLog("app");

}  // namespace

Shutdown::Shutdown(ShutdownActions actions, ShutdownTiming timing)
    : actions_(std::move(actions)), timing_(timing), watcher_([this] { watch(); }) {}

Shutdown::~Shutdown() {
  finished();
  watcher_.join();
}

void Shutdown::request() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    if (requested_) {
      ++hurries_;
      wake_.notify_all();
      return;
    }
    requested_ = true;
  }
  actions_.stop_new_runs();
  const std::vector<std::string> running = actions_.running();
  if (running.empty()) {
    kAppLog.debug("Programm wird beendet; kein Lauf ist im Gange");
  } else {
    kAppLog.info(fmt::format("Programm wird beendet; warte bis zu {} auf laufende Läufe: {}",
                             duration_text(timing_.grace), run_list(running)));
  }
  std::lock_guard lock(mutex_);
  started_ = true;
  wake_.notify_all();
}

void Shutdown::finished() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  wake_.notify_all();
}

void Shutdown::watch() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return started_ || finished_; });
  const std::pair<Step, std::chrono::milliseconds> steps[] = {
      {Step::kInterrupt, timing_.grace},
      {Step::kKill, timing_.interrupt_wait},
      {Step::kEnd, timing_.kill_wait},
  };
  for (const auto& [step, wait] : steps) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    wake_.wait_until(lock, deadline, [this] { return finished_ || hurries_ > 0; });
    if (finished_) return;
    const bool requested = hurries_ > 0;
    if (requested) --hurries_;
    lock.unlock();
    try {
      take(step, requested);
    } catch (...) {
      // A step that failed (out of memory while logging) leaves the next one
      // to its time.
    }
    lock.lock();
  }
}

void Shutdown::take(Step step, bool requested) {
  const std::string running = run_list(actions_.running());
  auto reason = [&](const std::string& timed) {
    return requested ? std::string("Erneute Aufforderung zum Beenden, Läufe nicht beendet") : timed;
  };
  switch (step) {
    case Step::kInterrupt: {
      const std::size_t groups = actions_.interrupt_engines();
      kAppLog.warning(fmt::format(
          "{}: {}; Engines unterbrochen (SIGINT an {})",
          reason(fmt::format("Läufe nach {} nicht beendet", duration_text(timing_.grace))), running,
          groups_text(groups)));
      break;
    }
    case Step::kKill: {
      const std::size_t groups = actions_.kill_engines();
      kAppLog.error(fmt::format("{}: {}; Engines abgebrochen (SIGKILL an {})",
                                reason(fmt::format("Läufe {} nach SIGINT nicht beendet",
                                                   duration_text(timing_.interrupt_wait))),
                                running, groups_text(groups)));
      break;
    }
    case Step::kEnd:
      kAppLog.error(fmt::format("{}: {}; Programm endet trotzdem",
                                reason(fmt::format("Läufe {} nach SIGKILL nicht beendet",
                                                   duration_text(timing_.kill_wait))),
                                running));
      actions_.end_process();
      break;
  }
}

ShutdownActions program_actions(sched::Scheduler& scheduler, InstallMoment& moment) {
  return {
      .stop_new_runs =
          [&scheduler, &moment] {
            moment.program_ending();
            scheduler.shutdown();
          },
      .running = [&scheduler] { return scheduler.running_jobs(); },
      .interrupt_engines = [] { return proc::interrupt_supervised(); },
      .kill_engines = [] { return proc::kill_supervised(); },
      // Queued console lines get a bounded time to go out; log records to a
      // file are written already.
      .end_process =
          [] {
            (void)logging::flush_console();
            std::fflush(nullptr);
            std::_Exit(0);
          },
  };
}

RunInterruption bounded_interruption() {
  return {.interrupt_engines = [] { return proc::interrupt_supervised(); },
          .kill_engines = [] { return proc::kill_supervised(); },
          .resume_engines = [] { proc::resume_supervised(); },
          .interrupt_wait = kInterruptWait,
          .kill_wait = kKillWait};
}

}  // namespace app
