#include "tools/morvane-check/engine_check.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/backup/backup.h"
#include "app/maintenance/maintenance.h"
#include "app/trusted_start.h"
#include "log/log.h"
#include "proc/lines.h"
#include "tools/morvane-check/system.h"

namespace morvane_check {
namespace {

namespace fs = std::filesystem;

// Kills the engine's process group when the time limit runs out before the
// run is over. The destructor stops and joins the watch.
class Watchdog {
 public:
  Watchdog(long group, std::chrono::seconds limit)
      : thread_([this, group, limit] {
          std::unique_lock lock(mutex_);
          if (!ended_.wait_for(lock, limit, [this] { return over_; })) {
            timed_out_ = true;
            kill_process_group(group);
          }
        }) {}
  ~Watchdog() {
    over();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // From now on the group is not killed: its leader is about to be reaped,
  // after which its number may be given anew. Whether it was killed before.
  bool over() {
    std::lock_guard lock(mutex_);
    over_ = true;
    ended_.notify_all();
    return timed_out_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool over_ = false;
  bool timed_out_ = false;
  std::thread thread_;  // last: started once the members above exist
};

// The engine's error output for people: the entry's secrets masked, lines
// joined, cut short.
std::string shown_error(const std::string& err, const std::vector<std::string>& secrets) {
  std::string text = logging::mask_secrets(err, secrets);
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  constexpr std::size_t kMaxShown = 300;
  if (text.size() > kMaxShown) text = text.substr(0, kMaxShown) + "…";
  return text.empty() ? "(no error output)" : text;
}

fs::path engine_path() {
  const auto binary = app::restic_binary();
  if (!binary) throw app::BackupError("no backup engine is defined for this platform");
  return *binary;
}

}  // namespace

EngineRun run_engine(const std::vector<std::string>& argv, const proc::Environment& env,
                     std::chrono::seconds limit, std::size_t max_out) {
  proc::Options options;
  options.argv = argv;
  options.env = env;
  options.out = proc::Stdio::kPipe;
  options.err = proc::Stdio::kPipe;
  options.supervised = true;  // its own process group, which the watchdog kills
  proc::Process process = proc::Process::spawn(options);
  EngineRun run;
  {
    Watchdog watchdog(process.pid(), limit);
    proc::TailDrain err(process.err(), 20, 4096);
    proc::TailDrain out(process.out(), 200, max_out);
    run.out = out.finish();
    run.err = err.finish();
    run.timed_out = watchdog.over();
  }
  run.status = process.wait();
  return run;
}

bool check_engine(std::chrono::seconds limit, Report& report) {
  const fs::path engine = engine_path();
  const std::string where = "engine " + engine.string();
  std::error_code ec;
  const fs::file_status status = fs::status(engine, ec);
  if (!fs::exists(status)) {
    report.error(where, fmt::format("missing in {}", fs::current_path().string()));
    return false;
  }
  if (!fs::is_regular_file(status)) {
    report.error(where, "not a regular file");
    return false;
  }
  if (!is_executable(engine)) {
    report.error(where, "may not be run (not executable)");
    return false;
  }
  // Run as root, as the service runs it, only what root alone can change.
  if (const std::string problem = app::untrusted_start_problem(engine, false, "the engine");
      !problem.empty()) {
    report.error(where, problem);
    return false;
  }
  const EngineRun run =
      run_engine({engine.string(), "version"}, proc::Environment::current(), limit);
  if (run.timed_out) {
    report.error(where,
                 fmt::format("gave no answer to \"version\" within {} seconds", limit.count()));
    return false;
  }
  if (run.status != 0) {
    report.error(where, fmt::format("\"version\" failed (exit status {}): {}", run.status,
                                    shown_error(run.err, {})));
    return false;
  }
  const std::string answer = run.out.substr(0, run.out.find('\n'));
  report.note(where, answer);
  const std::string shipped = fmt::format("restic {} ", kShippedEngineVersion);
  if (!answer.starts_with(shipped)) {
    report.warning(where, fmt::format("not the engine that ships with the program (restic {}); "
                                      "older ones cannot log in to REST servers and report "
                                      "failures less exactly: install the package's engine",
                                      kShippedEngineVersion));
  }
  return true;
}

bool check_repository(const nlohmann::json& repo, const std::string& where,
                      std::chrono::seconds limit, Report& report) {
  const std::vector<std::string> secrets = app::engine_secrets(repo);
  EngineRun run;
  try {
    // As a backup run prepares the engine: the entry's environment on top of
    // this process's; read-only, without lock or cache.
    const proc::Environment env = app::engine_environment(repo, proc::Environment::current());
    const std::vector<std::string> argv = {engine_path().string(),
                                           "--no-lock",
                                           "--no-cache",
                                           "-r",
                                           repo.at("REPO_URL").get<std::string>(),
                                           "cat",
                                           "config"};
    run = run_engine(argv, env, limit);
  } catch (const std::exception& e) {
    report.error(where, fmt::format("the repository cannot be opened: {}", logging::describe(e)));
    return false;
  }
  if (run.timed_out) {
    report.error(where, fmt::format("the engine did not open the repository within {} seconds",
                                    limit.count()));
    return false;
  }
  bool opened = false;
  if (run.status == 0) {
    try {
      const nlohmann::json config = nlohmann::json::parse(run.out);
      opened = config.is_object() && config.contains("id");
    } catch (const nlohmann::json::exception&) {
    }
  }
  if (opened) {
    report.note(where, "the repository opens with its password");
    return true;
  }
  // restic's exit codes since 0.17.
  std::string why;
  if (run.status == 10) why = ": there is no repository at REPO_URL";
  if (run.status == 12) why = ": the password is wrong";
  report.error(where, fmt::format("the repository does not open (engine exit status {}{}): {}",
                                  run.status, why, shown_error(run.err, secrets)));
  return false;
}

bool check_retention(const nlohmann::json& repo, const std::string& where,
                     std::chrono::seconds limit, Report& report) {
  namespace maintenance = app::maintenance;
  const maintenance::MaintenancePlan plan = maintenance::maintenance_plan(repo);
  if (!plan.retention) return true;
  std::string policy;
  for (const std::string& word : plan.retention->options)
    policy += (policy.empty() ? "" : " ") + word;
  EngineRun run;
  try {
    const proc::Environment env = app::engine_environment(repo, proc::Environment::current());
    run = run_engine(maintenance::forget_dry_run_command(repo, *plan.retention), env, limit,
                     app::kMaxEngineLine);
  } catch (const std::exception& e) {
    report.error(where,
                 fmt::format("retention: the engine cannot be asked: {}", logging::describe(e)));
    return false;
  }
  if (run.timed_out) {
    report.error(where, fmt::format("retention: the engine gave no answer within {} seconds",
                                    limit.count()));
    return false;
  }
  const std::vector<std::string> secrets = app::engine_secrets(repo);
  if (run.status != 0) {
    report.error(where,
                 fmt::format("retention: the engine failed (exit status {}): {}", run.status,
                             shown_error(maintenance::engine_words(run.err, secrets), secrets)));
    return false;
  }
  maintenance::ForgetCount count;
  try {
    count = maintenance::parse_forget_output(run.out.substr(0, run.out.find('\n')));
  } catch (const std::invalid_argument& e) {
    report.error(where, fmt::format("retention: {}", e.what()));
    return false;
  }
  std::string removed;
  for (const std::string& id : count.removed_ids) removed += (removed.empty() ? "" : ", ") + id;
  report.note(where,
              fmt::format("retention ({}) would remove {} of {} snapshots now{}; nothing was "
                          "removed",
                          policy, count.removed, count.removed + count.kept,
                          removed.empty() ? std::string() : ": " + removed));
  return true;
}

}  // namespace morvane_check
