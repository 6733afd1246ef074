#include "app/update/install_moment.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/update/install_outcome.h"
#include "app/update/run_texts.h"
#include "log/log.h"

namespace app {
namespace {

const logging::Logger kAppLog("app");

}  // namespace

InstallDecision next_install_step(std::optional<WaitingUpdate>& waiting, const std::string& version,
                                  sched::TimePoint now, bool quiet) {
  if (quiet) {
    waiting.reset();
    return {InstallStep::kInstall, now};
  }
  if (!waiting || waiting->version != version) {
    waiting = WaitingUpdate{version, now};
    return {InstallStep::kAnnounceWait, now};
  }
  const sched::TimePoint since = waiting->since;
  if (now >= since && now - since >= kLongestUpdateWait) {
    waiting.reset();
    return {InstallStep::kInterrupt, since};
  }
  return {InstallStep::kWait, since};
}

InstallMoment::Run::~Run() {
  if (moment_ != nullptr) moment_->end_run(id_);
}

InstallMoment::InstallMoment(RunInterruption interruption)
    : interruption_(std::move(interruption)) {}

std::optional<InstallMoment::Run> InstallMoment::begin_run(std::string name) {
  std::lock_guard lock(mutex_);
  if (holding_) return std::nullopt;
  runs_.emplace_back(++last_run_id_, std::move(name));
  return Run(*this, last_run_id_);
}

std::vector<std::string> InstallMoment::names_of_runs() const {
  std::vector<std::string> names;
  for (const auto& [id, name] : runs_) names.push_back(name);
  return names;
}

std::vector<std::string> InstallMoment::running() const {
  std::lock_guard lock(mutex_);
  return names_of_runs();
}

void InstallMoment::on_quiet(std::function<void()> nudge) {
  std::lock_guard lock(mutex_);
  nudge_ = std::move(nudge);
}

void InstallMoment::end_run(std::uint64_t id) {
  std::function<void()> nudge;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(runs_, [id](const auto& run) { return run.first == id; });
    if (!runs_.empty()) return;
    quiet_.notify_all();
    if (look_again_ && !holding_ && !ending_) {
      look_again_ = false;
      nudge = nudge_;
    }
  }
  if (!nudge) return;
  try {
    nudge();
  } catch (...) {
    // Called from a run's end, which must not fail: the release waits for
    // the next search instead.
  }
}

bool InstallMoment::look_again() {
  std::lock_guard lock(mutex_);
  if (!waiting_ || holding_ || ending_) return false;
  if (runs_.empty()) return true;
  look_again_ = true;
  return false;
}

bool InstallMoment::waiting_for(const std::string& version) const {
  std::lock_guard lock(mutex_);
  return waiting_ && waiting_->version == version;
}

bool InstallMoment::install_now(const std::string& version, sched::TimePoint now) {
  std::unique_lock lock(mutex_);
  if (ending_) return false;
  const InstallDecision decision = next_install_step(waiting_, version, now, runs_.empty());
  switch (decision.step) {
    case InstallStep::kInstall:
      holding_ = true;
      return true;
    case InstallStep::kAnnounceWait: {
      look_again_ = true;
      const std::vector<std::string> names = names_of_runs();
      lock.unlock();
      kAppLog.info(fmt::format(
          "Update auf {} wartet, bis keine Sicherung mehr läuft (im Gange: {}); ab {} werden "
          "laufende Sicherungen dafür unterbrochen",
          version, run_list(names), record_time_text(decision.waiting_since + kLongestUpdateWait)));
      return false;
    }
    case InstallStep::kWait:
      look_again_ = true;
      return false;
    case InstallStep::kInterrupt:
      holding_ = true;
      interrupted_ = true;
      lock.unlock();
      interrupt_runs(version, decision.waiting_since);
      return true;
  }
  return false;
}

bool InstallMoment::await_quiet(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return quiet_.wait_for(lock, timeout, [this] { return runs_.empty(); });
}

void InstallMoment::interrupt_runs(const std::string& version, sched::TimePoint since) {
  const std::vector<std::string> interrupted = running();
  const std::size_t groups = interruption_.interrupt_engines();
  kAppLog.warning(fmt::format(
      "Update auf {} wartet seit {}; laufende Läufe werden dafür unterbrochen: {} (SIGINT an {})",
      version, record_time_text(since), run_list(interrupted), groups_text(groups)));
  if (await_quiet(interruption_.interrupt_wait)) return;
  const std::size_t killed = interruption_.kill_engines();
  kAppLog.error(
      fmt::format("Update auf {}: Läufe {} nach SIGINT nicht beendet: {}; Engines "
                  "abgebrochen (SIGKILL an {})",
                  version, duration_text(interruption_.interrupt_wait), run_list(running()),
                  groups_text(killed)));
  if (await_quiet(interruption_.kill_wait)) return;
  kAppLog.error(fmt::format(
      "Update auf {}: Läufe {} nach SIGKILL nicht beendet: {}; das Update wird trotzdem "
      "installiert",
      version, duration_text(interruption_.kill_wait), run_list(running())));
}

void InstallMoment::installation_over() {
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    resume = std::exchange(interrupted_, false) && !ending_;
  }
  if (resume) interruption_.resume_engines();
}

void InstallMoment::program_ending() {
  std::lock_guard lock(mutex_);
  ending_ = true;
}

}  // namespace app
