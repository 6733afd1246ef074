#pragma once

// The Linux installer: puts an unpacked new version in place through the bash
// script "update_and_restart.sh", which it writes into the install directory
// and starts before it ends the process. The script waits two seconds for the
// program to exit, then puts each top-level entry of the new version in
// place, "main" last: copied under a temporary name (".<name>.new") in the
// install directory, synced and renamed over the old entry, which it keeps in
// "previous" (a hard link where it can). It starts the new program with
// MORVANE_READY_FILE naming a readiness file and waits up to ready_seconds
// for the program to write it (InstallerHandshake). Once it is there,
// the script removes "previous" and the staging tree and waits for the
// program. When a step fails, or the program ends or is not ready in time, it
// goes back: the entries of "previous" renamed back and the added ones
// removed, the failure recorded in the update cache (install_outcome.h), the
// staging tree and "previous" removed, and the previous program started in
// its place. Either way it removes itself, unless a later installation
// replaced it.
//
// Runs on the thread of the update search (the main thread at start, a
// scheduler worker later); ending the process ends every thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/update/install_outcome.h"
#include "app/update/update_client.h"
#include "proc/process.h"

namespace app {

inline constexpr std::string_view kUpdateScriptName = "update_and_restart.sh";

// What the update script is filled with.
struct UpdateScriptValues {
  std::filesystem::path src_dir;  // this installation's own staging tree
  std::filesystem::path dst_dir;  // the install directory
  std::string version;            // the version being installed
  // Where a failed installation is recorded (install_outcome.h).
  std::filesystem::path failure_record;
  // How long the new program may take to report itself ready.
  std::chrono::seconds ready_seconds = kReadyBound;
};

// The values for an installation: the version and record that the update
// search passes, otherwise the name of src_dir and a record in dst_dir.
[[nodiscard]] UpdateScriptValues script_values(const InstallArgs& args);

// The script's text for these values, each path written as its plain text
// between double quotes, with nothing escaped. Throws InstallError for a
// path holding a character that bash would not take literally between double
// quotes (", $, `, \) or a control character, and for a version that is not
// letters, digits and dots: such a value would change what the script runs.
[[nodiscard]] std::string update_script_text(const UpdateScriptValues& values);

// Named values as the installer logs the ones it does not use:
// {'log_file_name': 'install.log', 'name': 'value'}, "{}" when there are none.
[[nodiscard]] std::string named_values_text(
    const std::vector<std::pair<std::string, std::string>>& named_values);

// The end of the process once the script has started; given the started
// script. In the program it does not return.
using EndProcess = std::function<void(proc::Process& script)>;

// Flushes the C streams (log records and console lines went out with a write
// each) and ends the process with status 0 without running static
// destructors, whichever thread calls it. The script is left running.
[[noreturn]] void end_process_after_install(proc::Process& script);

// The installer, logging under "app" at debug level:
//   1. "Kwargs not used: {...}" with args.named_values (named_values_text);
//   2. when args.purge_dst_dir: "Purging content of <dst_dir>", then every
//      entry directly inside dst_dir is removed (release::remove_path) unless
//      args.exclude_from_purge holds dst_dir / <its name> (whole paths are
//      compared: a bare name keeps nothing);
//   3. "Moving content of <src_dir> to <dst_dir>.";
//   4. writes dst_dir / "update_and_restart.sh" atomically, mode exactly 0755
//      whatever the file-creation mask, replacing an earlier one;
//   5. "Starting update script: <path>", and starts it from its path alone
//      (the system runs it through its "#!/bin/bash" line), with the working
//      directory, environment and standard streams of this process and no
//      other descriptor, not tied to this process and not waited for;
//   6. under a service manager (NOTIFY_SOCKET set): "Telling the service
//      manager that the update script (pid <pid>) is the main process now",
//      and tells it so (app/config/service_notices.h), waiting for it to take that
//      in; a manager that cannot be told is logged as a warning and changes
//      nothing else;
//   7. calls `end_process` with the started script.
// `symlinks` is accepted and has no effect. Throws (InstallError,
// std::filesystem::filesystem_error, proc::ProcessError) when the purge, the script file or
// the start fails; the process then goes on, and a script already written
// stays. Returns only when `end_process` does.
void linux_install(const InstallArgs& args, bool symlinks = false,
                   const EndProcess& end_process = end_process_after_install);

}  // namespace app
