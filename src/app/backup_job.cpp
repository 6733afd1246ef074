#include "app/backup_job.h"

#include <cmath>
#include <exception>

#include "app/backup/backup.h"
#include "app/config/config.h"
#include "app/config/startup_rules.h"
#include "log/log.h"

namespace app {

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
}

}  // namespace app
