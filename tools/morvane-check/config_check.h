#pragma once

// The configuration file as the program's start-up takes it, checked with the
// program's own rules (app/config/startup_rules.h, app/config/config.h,
// app/backup/backup.h), plus what start-up does not look at: keys that no part of the program
// reads, keys that every backup run needs, and a LOG_LEVEL that differs from a level only in case.
// Pure: no file, process or clock is touched; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/morvane-check/report.h"

namespace morvane_check {

struct ConfigOutcome {
  // Start-up ends with an error: the top level, LOG_LEVEL or REPOSITORIES is
  // wrong, or an entry lacks a key that start-up looks up.
  bool startup_fails = false;
  bool log_to_file = false;         // LOG_LEVEL sends the log to the log file
  std::size_t entries = 0;          // entries of REPOSITORIES that were looked at
  std::vector<std::size_t> usable;  // indexes of entries that get their jobs and can back up
};

// The label of entry `index` (from 0) in findings: `entry 2 ("Büro")`, or
// `entry 2` when it has no REPO_NAME.
[[nodiscard]] std::string entry_label(const nlohmann::json& repo, std::size_t index);

// Checks the decoded configuration `cfg`; `file` names it in findings.
ConfigOutcome check_config(const nlohmann::json& cfg, std::string_view file, Report& report);

}  // namespace morvane_check
