#include "app/app.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/backup.h"
#include "app/config.h"
#include "app/secret_files.h"
#include "app/shutdown.h"
#include "app/systray.h"
#include "app/update.h"
#include "sched/scheduler.h"

namespace app {
namespace {

const logging::Logger kAppLog("app");

constexpr double kUpdateSearchIntervalMinutes = 45;
constexpr const char* kUpdateSearchGroup = "update";

void apply_log_level(const nlohmann::json& cfg) {
  if (!cfg.is_object()) {
    throw ConfigError(fmt::format("{}: the top level is not a JSON object", CONFIG_FILE.string()));
  }
  auto it = cfg.find("LOG_LEVEL");
  if (it == cfg.end()) {
    throw ConfigError(fmt::format("{}: key \"LOG_LEVEL\" is missing", CONFIG_FILE.string()));
  }
  LogChoice choice = log_choice(*it);
  if (choice.to_file) logging::log_to_file(LOG_FILE, choice.threshold);
}

const nlohmann::json& repositories(const nlohmann::json& cfg) {
  const std::string file = CONFIG_FILE.string();
  auto it = cfg.find("REPOSITORIES");
  if (it == cfg.end()) throw ConfigError(fmt::format("{}: key \"REPOSITORIES\" is missing", file));
  if (!it->is_array()) throw ConfigError(fmt::format("{}: \"REPOSITORIES\" is not a list", file));
  for (std::size_t i = 0; i < it->size(); ++i) {
    if (!(*it)[i].is_object()) {
      throw ConfigError(
          fmt::format("{}: entry {} of \"REPOSITORIES\" is not a JSON object", file, i + 1));
    }
  }
  return *it;
}

// Names the entry around an error of validation or of its interval.
[[noreturn]] void rethrow_for_entry(std::size_t index, const nlohmann::json& repo) {
  std::string which = fmt::format("entry {}", index + 1);
  if (auto it = repo.find("REPO_NAME"); it != repo.end()) {
    which += fmt::format(" (\"{}\")", as_text(*it));
  }
  std::throw_with_nested(
      ConfigError(fmt::format("{}: repository {} cannot be used", CONFIG_FILE.string(), which)));
}

double backup_interval(const nlohmann::json& repo) {
  const nlohmann::json& value = repo.at("BACKUP_INTERVAL");
  if (!value.is_number()) throw ConfigError("\"BACKUP_INTERVAL\" is not a number");
  double minutes = value.get<double>();
  if (!std::isfinite(minutes) || minutes <= 0) {
    throw ConfigError("\"BACKUP_INTERVAL\" must be a number of minutes above zero");
  }
  if (minutes < kMinBackupIntervalMinutes || minutes > kMaxBackupIntervalMinutes) {
    throw ConfigError(fmt::format(
        "\"BACKUP_INTERVAL\" must lie between one second ({:g} minutes) and {} days ({} "
        "minutes)",
        kMinBackupIntervalMinutes, kMaxBackupIntervalMinutes / (24 * 60),
        kMaxBackupIntervalMinutes));
  }
  return minutes;
}

// A request to end the program, which may come before the scheduler runs (a
// signal during start-up) or while it runs; requests while it runs go to its
// Shutdown, where a further request hurries the end on.
class StopRequest {
 public:
  static StopRequest& instance() {
    static StopRequest* stop = new StopRequest;  // used until the process ends
    return *stop;
  }
  void request() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (shutdown_) shutdown_->request();
  }
  void attach(Shutdown& shutdown) {
    std::lock_guard lock(mutex_);
    shutdown_ = &shutdown;
    // Before the scheduler runs no run is under way: one request is as good
    // as several.
    if (requested_) shutdown.request();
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

LogChoice log_choice(const nlohmann::json& log_level) {
  if (log_level == "DEBUG") return {true, logging::Level::kDebug};
  if (log_level == "INFO") return {true, logging::Level::kInfo};
  if (log_level == "ERROR") return {true, logging::Level::kError};
  return {};
}

void main(const std::vector<std::string>& /*cmd_args*/) {
  StopRequest& stop = StopRequest::instance();
  load_config();
  const nlohmann::json& cfg = config();
  apply_log_level(cfg);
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

  sched::Scheduler scheduler;

  const nlohmann::json& repos = repositories(cfg);
  for (std::size_t i = 0; i < repos.size(); ++i) {
    const nlohmann::json& repo = repos[i];
    std::string problem;
    std::string name;
    double minutes = 0;
    try {
      problem = repo_config_problem(repo);
      name = repo_name(repo);
      if (problem.empty()) minutes = backup_interval(repo);
    } catch (const ConfigError&) {
      rethrow_for_entry(i, repo);
    }
    if (problem.empty()) {
      scheduler.add_interval_job([&repo] { backup(repo); }, minutes, "backup " + name);
      // One search per entry, as many as backups; they share the update
      // cache, so one exclusion group keeps them from overlapping.
      scheduler.add_interval_job([] { search_for_update(); }, kUpdateSearchIntervalMinutes,
                                 "update search " + name, kUpdateSearchGroup);
      kAppLog.info(fmt::format("Füge Repo {} zum Scheduler hinzu.", name));
    } else {
      kAppLog.error(fmt::format("Repo {} hat ungültige Konfiguration.", name), problem);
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
  struct Detach {
    StopRequest& stop;
    ~Detach() { stop.detach(); }
  } detach{stop};
  scheduler.run();
}

}  // namespace app
