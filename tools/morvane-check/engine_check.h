#pragma once

// The engine beside the working directory, run the way a backup run runs it:
// it must be there and answer "version", and each usable entry's repository
// must open with its password ("cat config"). Each engine run has a time
// limit. Secrets go to the engine in its environment only; what the engine
// says about a failure is shown with the entry's secrets masked.
//
// Runs engines from the calling thread, one at a time; not for concurrent use.

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc/process.h"
#include "tools/morvane-check/report.h"

namespace morvane_check {

// The engine that ships with the program (MORVANE_ENGINE_VERSION of the
// release archive, scripts/fetch-engine).
inline constexpr const char* kShippedEngineVersion = "0.18.0";

struct EngineRun {
  int status = -1;         // exit status, -N after signal N
  bool timed_out = false;  // killed when the time limit ran out
  std::string out;         // the last lines of standard output
  std::string err;         // the last lines of standard error
};

// Runs `argv` with the environment `env` in its own process group, killing
// the group when `limit` runs out; keeps at most `max_out` bytes of standard
// output. Throws proc::ProcessError when it cannot start.
[[nodiscard]] EngineRun run_engine(const std::vector<std::string>& argv,
                                   const proc::Environment& env, std::chrono::seconds limit,
                                   std::size_t max_out = 64 * 1024);

// Checks the engine in the working directory; true when it answered. Run
// as root, an engine that another user could change is not run.
bool check_engine(std::chrono::seconds limit, Report& report);

// Opens the repository of entry `repo`, reported under `where`; true when it
// opened.
bool check_repository(const nlohmann::json& repo, const std::string& where,
                      std::chrono::seconds limit, Report& report);

// For an entry with a retention policy: what the policy would remove now
// (the engine's "forget --dry-run"), removing nothing. True when the engine
// answered, or the entry has no policy.
bool check_retention(const nlohmann::json& repo, const std::string& where,
                     std::chrono::seconds limit, Report& report);

}  // namespace morvane_check
