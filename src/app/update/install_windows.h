#pragma once

// The Windows installer: puts an unpacked new version in place through a
// batch script (app/windows_script.h) that it writes as a new file into the
// system's temporary directory and starts in a new console, or elevated,
// before it ends the process. The script gives the old program time to end,
// copies the new files with robocopy into a staging directory, moves them
// into place, starts the new "main.exe" there and waits until it is ready (or
// ends it if it still runs, puts the old program back, records the failure
// and starts that), and removes itself.
//
// Runs on the thread of the update search (the main thread at start, a
// scheduler worker later); ending the process ends every thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/install_outcome.h"
#include "app/update/update_client.h"
#include "app/update/windows_script.h"

namespace app {

// Windows' CREATE_NEW_CONSOLE process-creation flag.
inline constexpr std::uint32_t kCreateNewConsole = 0x10;

// What windows_install takes beyond InstallArgs. The defaults are the ones the
// update search gets.
struct WindowsInstallOptions {
  // Start the batch file with administrator rights (proc/run_as_admin.h);
  // process_creation_flags then play no part.
  bool as_admin = false;
  std::string batch_template = std::string(kBatchTemplate);
  // Further template values; a name that repeats one of the nine the
  // installer fills is an error. Entered as they are, unchecked.
  std::map<std::string, std::string> batch_template_extra_kwargs;
  // A log file for the script's output: joined to dst_dir (an absolute name
  // is the log file itself). Absent or empty: no log.
  std::optional<std::string> log_file_name;
  // Replaces the whole computed robocopy option list, even when empty.
  std::optional<std::vector<std::string>> robocopy_options_override;
  // Windows process-creation flags for the start without elevation, used as
  // given (0 included). Absent: CREATE_NEW_CONSOLE.
  std::optional<std::uint32_t> process_creation_flags;
  // How long the script waits for the new program to report itself ready
  // before it puts the previous one back.
  std::chrono::seconds ready_seconds = kReadyBound;
  // The time that a failure record of the script names. Absent: the time at
  // which the script is written, which is within the bound above of the
  // failure.
  std::optional<std::chrono::system_clock::time_point> now;
};

// The options from the installer's named values: "log_file_name" when passed,
// everything else at its default. The other named values are ignored.
[[nodiscard]] WindowsInstallOptions windows_install_options(const InstallArgs& args);

// What the installer asks of the system, as values so that the whole sequence
// runs with stand-ins too.
struct WindowsInstallSystem {
  // Writes `text` into a new batch file (os::TextFileWriter::create_temporary
  // with the prefix and suffix) and gives its full path as created.
  std::function<std::filesystem::path(std::string_view prefix, std::string_view suffix,
                                      std::string_view text)>
      write_batch_file;
  // The path made absolute, with links resolved.
  std::function<std::filesystem::path(const std::filesystem::path&)> resolve;
  // Throws InstallError when this process cannot create files in the
  // install directory (check_install_directory_writable). Used only for a
  // start without elevation; empty: no check.
  std::function<void(const std::filesystem::path& dst_dir)> check_writable;
  // proc::run_as_admin.
  std::function<void(const std::filesystem::path& script)> run_as_admin;
  // Starts the script without a shell, with the script path alone as its
  // command line, these creation flags and the standard streams of this
  // process, and lets it go (neither waited for nor held).
  std::function<void(const std::filesystem::path& script, std::uint32_t flags)> start;
  // Ends the process with status 0; in the program it does not return.
  std::function<void()> end_process;
};

// Creates a file of a new name in `dir` and removes it again. Throws
// InstallError, naming the directory and the reason, when it cannot: the
// batch script, which runs with this process's rights, could not copy the new
// version there either, and the unchanged old program it starts again would
// find the same update at once and install it again, over and over, without
// ever backing up.
void check_install_directory_writable(const std::filesystem::path& dir);

// The real system: the functions above as described.
[[nodiscard]] WindowsInstallSystem windows_install_system();

// Flushes the C streams (log records and console lines went out with a write
// each) and ends the process with status 0 without running static
// destructors, whichever thread calls it. The script is left running.
[[noreturn]] void end_process_after_windows_install();

// The installer:
//   1. the robocopy option list (robocopy_option_list) and its text;
//   2. with a log file name: its path, the log lines (kLogLinesTemplate) and
//      the record INFO "logging install script output to <path>";
//   3. every value the script names (src_dir, dst_dir, the log path and the
//      failure record, by default "failed_update.json" in dst_dir, in
//      Windows' native form, the option text) is checked (check_batch_value),
//      the version (args.version, else the name of src_dir) must be letters,
//      digits, dots, dashes and underscores, and the template is filled;
//      InstallError / TemplateError before anything is written;
//   3a. for a start without elevation, check_writable(dst_dir): an install
//      directory this process cannot write is an InstallError before
//      anything is written;
//   4. DEBUG "writing windows batch script:" with the script text as the
//      record's following lines;
//   5. writes the batch file: DEBUG "temporary batch script created: <path>";
//   6. DEBUG "starting script in new console: <resolved path>", also for an
//      elevated start;
//   7. elevated: DEBUG "as admin" and run_as_admin; otherwise, with flags
//      given, DEBUG "using custom process creation flags", and start with
//      those flags or CREATE_NEW_CONSOLE;
//   8. DEBUG "exiting", then end_process.
// Records go to the logger "app". A failure passes on as an error, and the
// process goes on: a batch file written before it stays. Returns only when
// `end_process` does.
void windows_install(const InstallArgs& args, const WindowsInstallOptions& options,
                     const WindowsInstallSystem& system = windows_install_system());

// The installer as the update client calls it: with the options of
// windows_install_options(args) and the real system.
void windows_install(const InstallArgs& args);

}  // namespace app
