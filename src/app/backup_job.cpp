#include "app/backup_job.h"

#include <cmath>
#include <exception>

#include "app/backup/backup.h"
#include "app/config/config.h"
#include "app/config/startup_rules.h"
#include "app/maintenance/maintenance.h"
#include "log/log.h"

namespace app {

namespace {

// A retention run or check that ran, recorded like a backup: its failure
// goes the way of a failed backup (state, mail), as its own kind.
void record_upkeep(const maintenance::RunResult& result, const status::EntryConfig& entry,
                   status::StatusMonitor& monitor, status::Time start) {
  if (!result.ran) return;
  status::RunRecord run;
  run.kind = result.kind == maintenance::Kind::kRetention ? status::RunKind::kRetention
                                                          : status::RunKind::kCheck;
  run.start = start;
  run.end = monitor.now();
  run.success = result.ok;
  run.exit_status = result.exit_status;
  if (!result.ok) run.reason = result.message;
  monitor.record(entry.name, entry.repository, run, result.error);
}

// The upkeep that is due after a backup that made a snapshot, with the
// times of its last successes from the state.
void upkeep(const nlohmann::json& repo, const status::EntryConfig& entry,
            status::StatusMonitor& monitor) {
  maintenance::MaintenanceTimes last;
  const status::ProgramState state = monitor.snapshot();
  if (const status::EntryState* known = status::find_entry(state, entry.name, entry.repository)) {
    last.retention = known->last_retention;
    last.check = known->last_check;
  }
  const status::Time start = monitor.now();
  const maintenance::MaintenanceOutcome outcome = maintenance::after_backup(repo, last, start);
  record_upkeep(outcome.retention, entry, monitor, start);
  record_upkeep(outcome.check, entry, monitor, start);
}

}  // namespace

status::EntryConfig status_entry(const nlohmann::json& repo, double interval_minutes) {
  status::EntryConfig entry;
  entry.name = repo_name(repo);
  auto url = repo.find("REPO_URL");
  if (url != repo.end() && url->is_string()) {
    entry.repository = repository_for_log(url->get_ref<const std::string&>());
  }
  entry.alarm_window = status::alarm_window(alarm_after(repo).minutes,
                                            static_cast<std::int64_t>(std::ceil(interval_minutes)));
  return entry;
}

void run_backup_job(const nlohmann::json& repo, status::StatusMonitor& monitor) {
  const status::EntryConfig entry = status_entry(repo, 0);
  monitor.begin(entry.name, entry.repository);
  status::RunRecord run;
  run.kind = status::RunKind::kBackup;
  run.start = monitor.now();
  BackupResult result;
  try {
    result = backup(repo);
  } catch (...) {
    run.end = monitor.now();
    run.reason = logging::describe(std::current_exception());
    monitor.record(entry.name, entry.repository, run);
    throw;
  }
  run.end = monitor.now();
  run.success = result.succeeded();
  run.partial = result.partial();
  run.exit_status = result.exit_status;
  run.reason = result.reason;
  run.snapshot_id = result.snapshot_id;
  run.files_new = result.files_new;
  run.files_changed = result.files_changed;
  run.bytes_added = result.data_added;
  run.duration_seconds = result.total_duration;
  run.warnings = result.warnings;
  monitor.record(entry.name, entry.repository, run, result.details);
  if (run.success) upkeep(repo, entry, monitor);
}

}  // namespace app
