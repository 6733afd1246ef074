#include "app/app.h"

#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/backup/backup.h"
#include "app/config/config.h"
#include "app/config/service_notices.h"
#include "app/maintenance/maintenance.h"
#include "app/secret_files.h"
#include "app/shutdown.h"
#include "app/single_copy.h"
#include "app/systray.h"
#include "app/trusted_start.h"
#include "app/update/update.h"
#include "sched/scheduler.h"

namespace app {
namespace {

const logging::Logger kAppLog("app");

constexpr double kUpdateSearchIntervalMinutes = 45;
constexpr const char* kUpdateSearchGroup = "update";

LogChoice apply_log_level(const nlohmann::json& cfg) {
  LogChoice choice = configured_log_choice(cfg, CONFIG_FILE.string());
  if (choice.to_file) logging::log_to_file(LOG_FILE, choice.threshold);
  return choice;
}

// The base directory's lock, held until the process ends. A second copy
// ends here, before it searches for updates or backs anything up. Start-up
// failures go to standard error alone; this one also goes to a log file,
// where whoever runs the first copy looks (on standard error the start-up
// diagnostic says it once).
os::InstanceLock hold_base_directory_or_end(const LogChoice& choice) {
  try {
    return hold_base_directory();
  } catch (const AnotherCopyError& e) {
    if (choice.to_file) kAppLog.error(e.headline(), e.what());
    throw;
  }
}

// A request to end the program, which may come before the scheduler runs (a
// signal during start-up) or while it runs; requests while it runs go to its
// Shutdown, where a further request hurries the end on. Under a service
// manager the first request tells it that the program is stopping, and the
// attachment, right before the scheduler runs, that start-up is over; both
// under the lock, so that "ready" never follows "stopping".
class StopRequest {
 public:
  static StopRequest& instance() {
    static StopRequest* stop = new StopRequest;  // used until the process ends
    return *stop;
  }
  void request() {
    std::lock_guard lock(mutex_);
    if (!requested_) notify_stopping();
    requested_ = true;
    if (shutdown_) shutdown_->request();
  }
  void attach(Shutdown& shutdown) {
    std::lock_guard lock(mutex_);
    shutdown_ = &shutdown;
    // Before the scheduler runs no run is under way: one request is as good
    // as several.
    if (requested_) {
      shutdown.request();
    } else {
      notify_ready();
    }
  }
  void detach() {
    std::lock_guard lock(mutex_);
    shutdown_ = nullptr;
  }

 private:
  StopRequest() = default;
  std::mutex mutex_;
  bool requested_ = false;
  Shutdown* shutdown_ = nullptr;
};

// When each entry's upkeep last succeeded, while the program runs. An entry
// runs one backup at a time, and each job touches only its own slot; the
// lock guards the map itself.
class MaintenanceClock {
 public:
  maintenance::MaintenanceTimes last(std::size_t entry) {
    std::lock_guard lock(mutex_);
    return times_[entry];
  }
  void record(std::size_t entry, const maintenance::MaintenanceTimes& times) {
    std::lock_guard lock(mutex_);
    times_[entry] = times;
  }

 private:
  std::mutex mutex_;
  std::map<std::size_t, maintenance::MaintenanceTimes> times_;
};

// One backup job run: the backup, then, after a backup that made a snapshot,
// the repository's upkeep that is due.
void backup_job(const nlohmann::json& repo, std::size_t entry, MaintenanceClock& clock) {
  if (!backup(repo)) return;
  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const maintenance::MaintenanceOutcome outcome =
      maintenance::after_backup(repo, clock.last(entry), now);
  clock.record(entry, outcome.times);
}

}  // namespace

void request_stop() {
  StopRequest::instance().request();
}

void main(const std::vector<std::string>& /*cmd_args*/) {
  StopRequest& stop = StopRequest::instance();
  check_start_files_trusted();
  load_config();
  const nlohmann::json& cfg = config();
  const LogChoice log_choice = apply_log_level(cfg);
  const os::InstanceLock base_lock = hold_base_directory_or_end(log_choice);
  warn_about_readable_secret_files();

  // The start-up update search. Only errors are caught: an installer that has
  // started its script ends the process itself and never returns here. Its
  // transfers end after kStartupSearchTimeLimit at the latest, so it holds
  // the first backups back no longer than that (the periodic searches, due
  // at once below, then try again beside the backups); a search cut off so
  // is logged here like any other failure, its details naming the limit.
  try {
    search_for_update(kStartupSearchTimeLimit);
  } catch (const std::exception& e) {
    kAppLog.error("Update fehlgeschlagen", logging::describe(e));
  }

  MaintenanceClock maintenance_clock;  // before the scheduler, whose jobs use it
  sched::Scheduler scheduler;

  const std::string file = CONFIG_FILE.string();
  const nlohmann::json& repos = repository_entries(cfg, file);
  for (std::size_t i = 0; i < repos.size(); ++i) {
    const nlohmann::json& repo = repos[i];
    const EntryStart start = entry_start(repo, i, file);
    const std::string& name = start.name;
    if (start.scheduled()) {
      scheduler.add_interval_job(
          [&repo, i, &maintenance_clock] { backup_job(repo, i, maintenance_clock); }, start.minutes,
          "backup " + name);
      // One search per entry, as many as backups; they share the update
      // cache, so one exclusion group keeps them from overlapping.
      scheduler.add_interval_job([] { search_for_update(); }, kUpdateSearchIntervalMinutes,
                                 "update search " + name, kUpdateSearchGroup);
      kAppLog.info(fmt::format("Füge Repo {} zum Scheduler hinzu.", name));
      (void)maintenance::log_plan_problems(repo);
    } else {
      kAppLog.error(fmt::format("Repo {} hat ungültige Konfiguration.", name), start.problem);
    }
  }

  for (const sched::JobInfo& job : scheduler.jobs()) {
    scheduler.set_next_run_time(job.id, sched::Clock::now());
  }

  // The tray icon lives on its own thread, which is detached and never keeps
  // the process alive; "Beenden" ends the program through request_stop().
  SystrayApp systray;
  [[maybe_unused]] const std::thread::id tray_thread = systray.start_systray_thread();

  // Ending: see app/shutdown.h. The Shutdown outlives the attachment, so
  // that no request reaches it while it goes.
  Shutdown shutdown(program_actions(scheduler));
  stop.attach(shutdown);
  // An installer's script waits for this before it lets the previous
  // version go.
  report_ready_to_installer();
  struct Detach {
    StopRequest& stop;
    ~Detach() { stop.detach(); }
  } detach{stop};
  scheduler.run();
}

}  // namespace app
