#pragma once

// What an installation leaves for the program that comes after it: the
// record of a failed installation, which the update search reads (so that a
// version that could not be installed is not installed again at once, and
// the failure is logged by the program that runs again), the readiness
// file, which the new program writes once its scheduler runs, so that the
// installer's script knows it came up, and on Windows the process-ID file,
// which the new program holds until then, so that the script can end it
// when it does not come up and knows when it has ended.
//
// The record is the file "failed_update.json" in the update cache, written
// whole (mode 0644) by the program or by the script:
//
//   {"version": "7.1", "failed_at": 1767519600,
//    "reason": "main could not be put in place in /opt/Morvane", "reported": false}
//
// "failed_at" is in seconds since 1970 (UTC); "reported" says whether a
// program has logged the failure already. Only the last failure is kept.
//
// Plain functions, callable from any thread; searches do not overlap, so the
// record has one writer at a time.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/process_id_file.h"

namespace app {

inline constexpr std::string_view kFailedUpdateRecordName = "failed_update.json";

// How long a version whose installation failed is left alone.
inline constexpr std::chrono::hours kFailedUpdatePause{24};

// The environment variable through which the installer's script names the
// readiness file to the new program.
inline constexpr std::string_view kReadyFileVariable = "MORVANE_READY_FILE";

// The environment variable through which the Windows installer's script
// names the process-ID file (os/process_id_file.h) to the new program.
inline constexpr std::string_view kPidFileVariable = "MORVANE_PID_FILE";

// How long an installer's script waits for the new program to report itself
// ready (its start-up update search alone may take two minutes).
inline constexpr std::chrono::seconds kReadyBound{300};

struct FailedUpdate {
  std::string version;
  std::chrono::system_clock::time_point failed_at;
  std::string reason;
  bool reported = false;
};

// The record's text (one line, with a line end).
[[nodiscard]] std::string failed_update_text(const FailedUpdate& failed);

// The record at `path`: nothing when there is none. A record that cannot be
// read or is not of the form above is logged as a warning (it then keeps no
// version from being installed) and gives nothing.
[[nodiscard]] std::optional<FailedUpdate> read_failed_update(const std::filesystem::path& path);

// Writes the record whole, mode exactly 0644. Throws
// std::filesystem::filesystem_error when it cannot.
void write_failed_update(const std::filesystem::path& path, const FailedUpdate& failed);

// The time as the records show it: "2027-01-04 09:20:00 UTC".
[[nodiscard]] std::string record_time_text(std::chrono::system_clock::time_point when);

// What a program started by an installer's script tells that script. Made
// first thing in the main sequence and kept until the scheduler runs; used
// on the main thread.
class InstallerHandshake {
 public:
  // When the script named a process-ID file (kPidFileVariable), creates it
  // and holds it. A file that cannot be created is logged as a warning; the
  // script then cannot end this program should it not come up.
  InstallerHandshake();

  // Once the scheduler runs: when the script named a readiness file
  // (kReadyFileVariable), writes it, and only then lets the process-ID file
  // go, so that a script that finds it let go finds the program ready too.
  // A readiness file that cannot be written is logged as a warning and the
  // process-ID file stays held: the script then takes the program for one
  // that did not come up, and ends it.
  void report_ready();

 private:
  std::optional<os::ProcessIdFile> pid_file_;
};

}  // namespace app
