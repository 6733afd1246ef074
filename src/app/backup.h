#pragma once

// One backup run of one repository entry: unlock, then backup with JSON
// output, following the engine's records line by line as they arrive.
//
// Runs of different entries may go on at the same time on the scheduler's
// worker threads. A run reads only its entry and the process environment; it
// gives each engine process an environment block of its own.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc/process.h"

namespace app {

// A run that cannot go on: a value of the entry that the engine needs is
// absent or of the wrong type, or the engine wrote something that is not a
// record. The message names the entry and the key, never a value.
class BackupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Platform { kLinux, kWindows, kOther };

// The platform the program runs on, Linux tested first.
[[nodiscard]] Platform running_platform();

// The engine's path relative to the working directory; none on a platform
// without an engine.
[[nodiscard]] std::optional<std::string> restic_binary(Platform platform = running_platform());

// The environment block of both engine commands of a run: `base` plus
// RESTIC_PASSWORD and RESTIC_PACK_SIZE, the two AWS keys for "S3", and for
// "REST" the user and password under the engine's REST variables.
[[nodiscard]] proc::Environment engine_environment(const nlohmann::json& repo,
                                                   proc::Environment base);

[[nodiscard]] std::vector<std::string> unlock_command(const nlohmann::json& repo,
                                                      Platform platform = running_platform());
[[nodiscard]] std::vector<std::string> backup_command(const nlohmann::json& repo,
                                                      Platform platform = running_platform());

// Longest engine output line that is decoded; longer lines are reported and
// skipped.
inline constexpr std::size_t kMaxEngineLine = 16 * 1024 * 1024;

// One run. Prints "Job: " and the entry's name, the engine's records when
// `print_progress` is set, logs each summary record and hands it to the
// report mail. Throws on every failure but an output line that is not JSON.
void backup(const nlohmann::json& repo, bool print_progress = true);

}  // namespace app
