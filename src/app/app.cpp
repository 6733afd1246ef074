#include "app/app.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "app/backup/backup.h"
#include "app/backup_job.h"
#include "app/config/config.h"
#include "app/config/identity.h"
#include "app/config/key_match.h"
#include "app/config/keys.h"
#include "app/config/service_notices.h"
#include "app/config/startup_rules.h"
#include "app/maintenance/maintenance.h"
#include "app/secret_files.h"
#include "app/shutdown.h"
#include "app/single_copy.h"
#include "app/status/metrics.h"
#include "app/status/monitor.h"
#include "app/systray.h"
#include "app/trusted_start.h"
#include "app/update/update.h"
#include "sched/scheduler.h"

namespace app {
namespace {

const logging::Logger kAppLog("app");

constexpr double kUpdateSearchIntervalMinutes = 45;
constexpr const char* kUpdateSearchGroup = "update";
// How often the state is looked over for overdue entries and mails still
// to be sent, besides the look at start and after each run.
constexpr double kStatusCheckIntervalMinutes = 30;

// A scheduled update search, recorded in the state.
void scheduled_search(status::StatusMonitor& monitor, InstallMoment& moment) {
  const status::Time start = monitor.now();
  try {
    search_for_update(kScheduledSearchTimeLimit, &moment);
  } catch (...) {
    monitor.record_update(start, false);
    throw;
  }
  monitor.record_update(start, true);
}

// Whether the log went to its file, for a start-up failure after that.
std::atomic<bool> g_log_on_file{false};

LogChoice apply_log_level(const nlohmann::json& cfg) {
  LogChoice choice = configured_log_choice(cfg, CONFIG_FILE.string());
  if (choice.to_file) {
    logging::log_to_file(LOG_FILE, choice.threshold);
    g_log_on_file = true;
  }
  return choice;
}

// Lines naming the nearest known key for each key of `object` that nothing
// reads.
void suggest_keys(const nlohmann::json& object, std::span<const std::string_view> known,
                  const std::string& where, std::string& hints) {
  if (!object.is_object()) return;
  for (const auto& [key, value] : object.items()) {
    if (is_known(key, known)) continue;
    if (const std::optional<std::string_view> near = nearest_key(key, known)) {
      hints +=
          fmt::format("{}: key \"{}\" is not known; did you mean \"{}\"?\n", where, key, *near);
    }
  }
}

std::string key_hints(const nlohmann::json& cfg) {
  std::string hints;
  suggest_keys(cfg, kTopLevelKeys, CONFIG_FILE.string(), hints);
  if (!cfg.is_object()) return hints;
  auto repos = cfg.find("REPOSITORIES");
  if (repos == cfg.end() || !repos->is_array()) return hints;
  for (std::size_t i = 0; i < repos->size(); ++i) {
    suggest_keys((*repos)[i], entry_key_names(),
                 fmt::format("{}: repository entry {}", CONFIG_FILE.string(), i + 1), hints);
  }
  return hints;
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

}  // namespace

void request_stop() {
  StopRequest::instance().request();
}

void report_startup_failure(const std::exception& error) {
  std::string diagnostic = logging::describe(error);
  const bool config_error = dynamic_cast<const ConfigError*>(&error) != nullptr;
  if (config_error) {
    diagnostic += '\n';
    diagnostic += key_hints(config());
    diagnostic += fmt::format("morvane-check {} says what else a start would make of it",
                              CONFIG_FILE.string());
  }
  logging::print_to_stderr(
      logging::to_system_encoding(fmt::format("{}: start-up failed:\n{}\n", APP_NAME, diagnostic)));
  // Other failures after the log's opening log themselves where they arise.
  if (g_log_on_file && config_error)
    kAppLog.error(fmt::format("{} startet nicht", APP_NAME), diagnostic);
}

void main(const std::vector<std::string>& /*cmd_args*/) {
  // First, so that an installer's script can end a program that hangs
  // anywhere in its start-up.
  InstallerHandshake installer;
  StopRequest& stop = StopRequest::instance();
  check_start_files_trusted();
  load_config();
  const nlohmann::json& cfg = config();
  const LogChoice log_choice = apply_log_level(cfg);
  const os::InstanceLock base_lock = hold_base_directory_or_end(log_choice);
  warn_about_readable_secret_files();

  // What happened per entry, kept across restarts. It outlives the
  // scheduler, whose jobs record into it.
  status::StatusMonitor monitor(status::STATE_FILE);
  monitor.load();
  // The metrics file for the fleet's monitoring (METRICS_DIR), at start and
  // after every change of the state.
  monitor.set_listener([](const status::ProgramState& state) { status::publish_metrics(state); });

  // A release that an update search finds is installed when no backup runs
  // (app/update/install_moment.h); after a day of waiting it interrupts
  // them the way the program's bounded end does. It outlives the scheduler,
  // whose backup runs pass through it.
  InstallMoment install_moment(bounded_interruption());

  // The start-up update search. Only errors are caught: an installer that has
  // started its script ends the process itself and never returns here. Its
  // transfers end after kStartupSearchTimeLimit at the latest, so it holds
  // the first backups back no longer than that (the periodic searches, due
  // at once below, then try again beside the backups); a search cut off so
  // is logged here like any other failure, its details naming the limit.
  const status::Time startup_search = monitor.now();
  try {
    search_for_update(kStartupSearchTimeLimit, &install_moment);
    monitor.record_update(startup_search, true);
  } catch (const std::exception& e) {
    monitor.record_update(startup_search, false);
    kAppLog.error("Update fehlgeschlagen", logging::describe(e));
  }

  std::vector<status::EntryConfig> status_entries;

  sched::Scheduler scheduler;

  const std::string file = CONFIG_FILE.string();
  const nlohmann::json& repos = repository_entries(cfg, file);
  for (std::size_t i = 0; i < repos.size(); ++i) {
    const nlohmann::json& repo = repos[i];
    const EntryStart start = entry_start(repo, i, file);
    const std::string& name = start.name;
    if (start.scheduled()) {
      if (const AlarmAfter alarm = alarm_after(repo); !alarm.problem.empty()) {
        kAppLog.error(alarm.problem);
      }
      status_entries.push_back(status_entry(repo, start.minutes));
      // A backup due during the seconds in which an update is handed over
      // is left to the new program, which begins with every backup.
      scheduler.add_interval_job(
          [&repo, &monitor, &install_moment, job = "backup " + name] {
            const std::optional<InstallMoment::Run> run = install_moment.begin_run(job);
            if (!run) {
              kAppLog.info(
                  fmt::format("Lauf {} nicht begonnen: ein Update wird gerade "
                              "installiert; das neue Programm beginnt mit allen Sicherungen",
                              job));
              return;
            }
            run_backup_job(repo, monitor);
          },
          start.minutes, "backup " + name);
      // One search per entry, as many as backups; they share the update
      // cache, so one exclusion group keeps them from overlapping.
      scheduler.add_interval_job(
          [&monitor, &install_moment] { scheduled_search(monitor, install_moment); },
          kUpdateSearchIntervalMinutes, "update search " + name, kUpdateSearchGroup);
      kAppLog.info(fmt::format("Füge Repo {} zum Scheduler hinzu.", name));
      (void)maintenance::log_plan_problems(repo);
    } else {
      kAppLog.error(fmt::format("Repo {} hat ungültige Konfiguration.", name), start.problem);
    }
  }

  if (status_entries.empty()) {
    // On standard error too when the log is in its file: whoever starts the
    // program by hand sees it at once.
    const std::string warning = "kein gültiges Repo; es wird nichts gesichert";
    if (log_choice.to_file) {
      logging::print_to_stderr(
          logging::to_system_encoding(fmt::format("{}: {}\n", APP_NAME, warning)));
    }
    kAppLog.warning(warning);
  }

  for (const sched::JobInfo& job : scheduler.jobs()) {
    scheduler.set_next_run_time(job.id, sched::Clock::now());
  }

  // A release that waits for the backups is looked at again as soon as the
  // last of them has ended, rather than at the next search: by a search of
  // its own, in the searches' exclusion group, which runs only when asked.
  if (!status_entries.empty()) {
    const sched::JobId waiting_update = scheduler.add_interval_job(
        [&monitor, &install_moment] {
          if (install_moment.look_again()) scheduled_search(monitor, install_moment);
        },
        kUpdateSearchIntervalMinutes, "waiting update", kUpdateSearchGroup);
    scheduler.set_next_run_time(waiting_update, sched::TimePoint::max());
    install_moment.on_quiet([&scheduler, waiting_update] { scheduler.run_soon(waiting_update); });
  }

  // The entries' state as configured, and at once a look for entries that
  // went without a backup while the program was not running; then one every
  // kStatusCheckIntervalMinutes, which also catches a run that hangs.
  monitor.configure(status_entries);
  monitor.check();
  scheduler.add_interval_job([&monitor] { monitor.check(); }, kStatusCheckIntervalMinutes,
                             "status check");

  // The tray icon lives on its own thread, which is detached and never keeps
  // the process alive; "Beenden" ends the program through request_stop().
  SystrayApp systray;
  [[maybe_unused]] const std::thread::id tray_thread = systray.start_systray_thread();

  // Ending: see app/shutdown.h. The Shutdown outlives the attachment, so
  // that no request reaches it while it goes.
  Shutdown shutdown(program_actions(scheduler, install_moment));
  stop.attach(shutdown);
  // An installer's script waits for this before it lets the previous
  // version go.
  installer.report_ready();
  struct Detach {
    StopRequest& stop;
    ~Detach() { stop.detach(); }
  } detach{stop};
  scheduler.run();
}

}  // namespace app
