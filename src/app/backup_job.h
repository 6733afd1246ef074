#pragma once

// The scheduler's backup job: one backup run of an entry, its outcome
// recorded in the state (and so in the state file and the warning mails).
// A run that throws is recorded as a failure with the error's description,
// as the scheduler logs it, and the error goes on to the scheduler.
//
// Any thread; runs of different entries at the same time (the monitor keeps
// its own lock).

#include <nlohmann/json.hpp>

#include "app/status/alarms.h"
#include "app/status/monitor.h"

namespace app {

// How the state knows the entry: its name, its REPO_URL as the log shows it
// (empty when it is no string), and its alarm window from ALARM_AFTER and
// BACKUP_INTERVAL (`interval_minutes`).
[[nodiscard]] status::EntryConfig status_entry(const nlohmann::json& repo, double interval_minutes);

// One run of the job: backup(repo), then the record; after a backup that
// made a snapshot, the repository's upkeep that is due (retention, then the
// integrity check), each recorded as its own kind.
void run_backup_job(const nlohmann::json& repo, status::StatusMonitor& monitor);

}  // namespace app
