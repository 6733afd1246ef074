#pragma once

// What an entry asks of its repository's upkeep, read from its optional keys:
// a retention policy (RETENTION, run every PRUNE_INTERVAL minutes as the
// engine's "forget --prune") and integrity checks (CHECK_INTERVAL, with
// CHECK_READ_DATA_SUBSET). An entry without these keys asks for nothing.
//
// A key that is wrong switches off only the upkeep it names; it never makes
// the entry invalid and never touches its backups. The problems say which key
// is wrong and why, for one log record at start and for morvane-check.
//
// Pure: no I/O, no clock; any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config/platform.h"

namespace app::maintenance {

// The keys of a RETENTION object (app::kRetentionKeys, in the same order),
// each with the engine's forget option.
struct RetentionKey {
  std::string_view name;
  std::string_view option;
};
inline constexpr std::array<RetentionKey, 7> kRetentionOptions = {{
    {"KEEP_LAST", "--keep-last"},
    {"KEEP_HOURLY", "--keep-hourly"},
    {"KEEP_DAILY", "--keep-daily"},
    {"KEEP_WEEKLY", "--keep-weekly"},
    {"KEEP_MONTHLY", "--keep-monthly"},
    {"KEEP_YEARLY", "--keep-yearly"},
    {"KEEP_WITHIN", "--keep-within"},
}};

// Minutes between retention runs when PRUNE_INTERVAL is absent.
inline constexpr double kDefaultPruneInterval = 1440;

struct Retention {
  // The engine's options in kRetentionKeys' order: "--keep-daily", "7", ...
  std::vector<std::string> options;
  double interval_minutes = kDefaultPruneInterval;
};

struct Check {
  double interval_minutes = 0;
  std::optional<std::string> read_data_subset;
};

struct MaintenancePlan {
  std::optional<Retention> retention;  // none: no retention runs
  std::optional<Check> check;          // none: no integrity checks
  // One line per wrong key: "RETENTION.KEEP_DAILY: 0 is not a whole number
  // of 1 or more; no retention runs". Empty when every key given is right.
  std::vector<std::string> problems;

  [[nodiscard]] bool empty() const { return !retention && !check; }
};

// The entry's upkeep. `repo` may be anything; a non-object asks for nothing.
[[nodiscard]] MaintenancePlan maintenance_plan(const nlohmann::json& repo);

// True for the engine's duration notation of --keep-within: one or more
// groups of digits each followed by y, m, d or h ("30d", "1y6m").
[[nodiscard]] bool is_engine_duration(std::string_view text);

// True for the engine's --read-data-subset notation: "n/t" (1 <= n <= t),
// "x%" (0 < x <= 100, a fraction allowed) or a size ("500M", "2G").
[[nodiscard]] bool is_read_data_subset(std::string_view text);

// The engine's command lines; the repository from REPO_URL, the engine path
// as the backup's. Throw BackupError when REPO_URL is absent or not a string,
// or the platform has no engine.
[[nodiscard]] std::vector<std::string> forget_command(const nlohmann::json& repo,
                                                      const Retention& retention,
                                                      Platform platform = running_platform());
[[nodiscard]] std::vector<std::string> forget_dry_run_command(
    const nlohmann::json& repo, const Retention& retention, Platform platform = running_platform());
[[nodiscard]] std::vector<std::string> check_command(const nlohmann::json& repo, const Check& check,
                                                     Platform platform = running_platform());

}  // namespace app::maintenance
