#pragma once

// The update client's pieces for installing on Windows: the batch script that
// replaces the program's files, the robocopy options it copies with, and the
// filling of its templates. Pure values and functions: no I/O, the same on
// every platform, so that the Windows texts are tested anywhere.
//
// Templates name their placeholders as {name}; "{{" and "}}" stand for one
// literal brace each. A value enters a template as it is: nothing is quoted
// or escaped, so every value that reaches the script passes
// check_batch_value() first.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/update_client.h"  // InstallError

namespace app {

// A template that cannot be filled: a placeholder without a value, a brace
// that is neither doubled nor part of a placeholder, an extra value that
// repeats one of the names the installer fills itself.
class TemplateError : public InstallError {
 public:
  using InstallError::InstallError;
};

// The batch script. Placeholders: {src_dir} (the new version), {dst_dir} (the
// install directory), {robocopy_options} (the option text), {log_lines}
// (empty, or the filled kLogLinesTemplate), {delete_self} (kDeleteSelfLine),
// {failure_record} (the record of a failed installation, install_outcome.h),
// {version} (the version it names), {failed_at} (the time it names, seconds
// since 1970) and {ready_seconds} (how long the new program may take to
// report itself ready). The script gives the old program time to end, copies
// the new version into a staging directory in the install directory, moves
// its entries into place (main.exe last, the old entries into "previous"),
// starts the new "main.exe" there in the script's working directory with
// MORVANE_READY_FILE and MORVANE_PID_FILE set and waits until it is ready;
// then it removes "previous" and the staging directory. When a step fails,
// the new program ends before it is ready, or it is not ready in time, it
// ends a new program still running (found by the process-ID file it holds,
// install_outcome.h) and waits until it has gone, puts the previous entries
// back, writes the failure record and starts the previous program, so that
// one program runs whatever happened. It removes itself last. With log lines
// the output of every step but the starts is appended to the log file.
extern const std::string_view kBatchTemplate;

// Makes the script append its output to {log_file_path}.
extern const std::string_view kLogLinesTemplate;

// The script's last line: removes the script from the disk, see the
// definition for why it works while cmd.exe is still reading the file.
extern const std::string_view kDeleteSelfLine;

// robocopy's options for copying a new version over the install directory:
// the whole tree, every file overwritten, files in use retried for a while.
[[nodiscard]] const std::vector<std::string>& robocopy_overwrite_options();
// Removes from the install directory what the new version does not hold.
extern const std::string_view kRobocopyPurgeOption;
// Followed by the paths that purging keeps.
extern const std::string_view kRobocopyExcludeOption;

// The batch file's name is the prefix, a random part and the suffix.
extern const std::string_view kBatchFilePrefix;
extern const std::string_view kBatchFileSuffix;

// `text` with each {name} replaced by values.at(name) and each doubled brace
// by one brace. Values that the template does not name are ignored. Throws
// TemplateError, naming `what` ("the batch script template") and the
// placeholder or the brace's position, for a placeholder without a value, an
// empty or malformed name ("{}", "{a b}"), or a single brace.
[[nodiscard]] std::string fill_template(std::string_view text,
                                        const std::map<std::string, std::string>& values,
                                        std::string_view what);

// The option list: an override as it is (even empty); otherwise a new list of
// the overwrite options, then, when purging, the purge option and, when
// `exclude` holds paths, the exclude option and those paths in order.
[[nodiscard]] std::vector<std::string> robocopy_option_list(
    bool purge, const std::optional<std::vector<std::string>>& exclude,
    const std::optional<std::vector<std::string>>& override_options);

// The items joined by single blanks; no item is quoted.
[[nodiscard]] std::string option_text(const std::vector<std::string>& options);

// `name` joined to the directory `dir` by Windows' rules: a name with a drive
// and a root ("D:\x", "\\server\share\x") is itself the result, a name with a
// root alone ("\x") keeps the directory's drive, anything else is appended
// after a backslash (none added when `dir` ends with a separator or is a bare
// drive). Forward slashes are taken as separators, as Windows does.
[[nodiscard]] std::string windows_path_join(std::string_view dir, std::string_view name);

// A path in Windows' native form: every forward slash a backslash.
[[nodiscard]] std::string windows_native(std::string_view path);

// Throws InstallError, naming `what` ("the install directory") and the value,
// when `value` holds a character that cmd.exe may not take literally where the
// script puts it: a double quote, %, !, ^, &, |, <, > or a control character.
// Such a value would change what the script runs. Blanks and parentheses
// ("C:\Program Files (x86)") are fine: the script quotes every path.
void check_batch_value(std::string_view value, std::string_view what);

}  // namespace app
