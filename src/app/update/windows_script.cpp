#include "app/update/windows_script.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "log/log.h"

namespace app {

// Lines end in a line feed here; the batch file is written with carriage
// returns added. Every path stands between double quotes, so blanks and
// parentheses in it are plain characters, also inside a parenthesised block.
// Delayed expansion is switched off explicitly, as a machine may have it on
// by default, so that "!" stays a plain character too.
//
// At every moment "<install dir>\main.exe" is a whole program, the old one or
// the new one. robocopy copies the new version into a staging directory of a
// random name inside the install directory (the same volume, so that a move
// out of it is a rename); then each top-level entry of the staging directory
// is moved into place, main.exe last, after the entry it replaces has been
// moved into "previous". A file is never overwritten: a main.exe that is
// still running can be renamed on Windows, not replaced. The first step that
// fails stops the moves.
//
// The new program is started with MORVANE_READY_FILE naming the readiness
// file, which it writes once its scheduler runs, and MORVANE_PID_FILE naming
// the process-ID file, which it creates first thing and holds until it is
// ready, letting go right after the readiness file is written
// (install_outcome.h): nobody can remove that file while the program runs,
// and the system lets go of it when the program ends. "start" gives no
// process ID, and an image name could hit other copies; so the script reads
// the ID from that file, and a "del" of it that works tells that the
// program has ended. When the program is ready within the bound, "previous",
// the staging directory and both files are removed (the process-ID file a
// second later if it is still held at first). When it ends before it is
// ready, or still runs but is not ready when the bound has passed, or a step
// before fails, the script goes back. A new program still running is ended
// first, and waited for until it has let go of the file, so that the
// previous program finds the base directory's lock free: "taskkill /F",
// since its scheduler has not run, so no backup is under way, and the
// engines it may have started die with it in their job objects; without
// "/T", which Wine's taskkill does not know and which could reach processes
// whose parent ID merely equals the program's. It is ended only while it
// holds the file, so the ID is still its own. Then what was moved into
// place is moved back out, the previous entries are put back, the failure
// is recorded in the update cache (install_outcome.h) and the previous
// program is started; the update search then leaves that version alone for
// a day. The record is one line from a fixed text: the version is letters,
// digits, dots, dashes and underscores, the reasons are the script's own,
// and the time is the one at which the installer wrote the script.
//
// robocopy ends with 0 to 7 when it copied (the bits say what it found) and
// with 8 or more when something could not be copied; "if errorlevel 8" is true
// for 8 and above. The other steps are checked by what they leave on the
// disk: Wine's cmd.exe sets no error level when a move or a mkdir fails, and
// runs the right side of "||" after a move that worked. A "for" body is
// expanded once per entry, so the name is handed to a subroutine, and
// "failed" is tested with "if defined", which reads the variable when the
// test runs. The entries are listed from inside the directory ("pushd",
// "for %%N in (*)"): Wine's "for" finds nothing for a pattern between double
// quotes. "previous" is removed with "rmdir" alone when entries are put back,
// which leaves it, with whatever could not be moved back, if it is not empty.
//
// Nothing runs after the self-deleting line; the "exit /b 0" after it only
// keeps a cmd.exe that does not end the script there (Wine's) from running
// the installation a second time.
//
// The waits use ping rather than timeout, which refuses to run when its input
// is not a console. Three echoes one second apart take about two seconds, two
// echoes about one second. "set /a" turns the ID read from the file into a
// number without running anything it might hold.
const std::string_view kBatchTemplate =
    "@echo off\n"
    "rem Installs a new version of the program: gives the old program time to\n"
    "rem end, copies the new files into a staging directory, moves them into\n"
    "rem place (the old ones into \"previous\"), starts the new program and waits\n"
    "rem until it is ready, or ends it, puts the old program back and starts\n"
    "rem that, and removes this script.\n"
    "setlocal EnableExtensions DisableDelayedExpansion\n"
    "set \"MORVANE_READY_FILE=\"\n"
    "set \"MORVANE_PID_FILE=\"\n"
    "set \"log_file=\"\n"
    "{log_lines}\n"
    "set \"staging={dst_dir}\\.staging-%RANDOM%%RANDOM%\"\n"
    "set \"previous={dst_dir}\\previous\"\n"
    "set \"ready={src_dir}\\.ready\"\n"
    "set \"pid_file={src_dir}\\.pid\"\n"
    "set \"failed=\"\n"
    "set \"added=\"\n"
    "call :logged install\n"
    "if defined failed goto start_previous\n"
    "del /f /q \"%ready%\" 2> nul\n"
    "del /f /q \"%pid_file%\" 2> nul\n"
    "echo Starting \"{dst_dir}\\main.exe\"\n"
    "set \"MORVANE_READY_FILE=%ready%\"\n"
    "set \"MORVANE_PID_FILE=%pid_file%\"\n"
    "start \"\" \"{dst_dir}\\main.exe\"\n"
    "set \"MORVANE_READY_FILE=\"\n"
    "set \"MORVANE_PID_FILE=\"\n"
    "call :logged wait_until_ready\n"
    "if defined failed goto start_previous\n"
    "call :logged clean_up\n"
    "goto end\n"
    ":start_previous\n"
    "call :logged put_back\n"
    "echo Starting \"{dst_dir}\\main.exe\"\n"
    "start \"\" \"{dst_dir}\\main.exe\"\n"
    ":end\n"
    "{delete_self}\n"
    "exit /b 0\n"
    "\n"
    ":logged\n"
    "if defined log_file (\n"
    "    call :%1 >> \"%log_file%\" 2>&1\n"
    ") else (\n"
    "    call :%1\n"
    ")\n"
    "exit /b 0\n"
    "\n"
    ":install\n"
    "echo Waiting for the old program to end\n"
    "ping -n 3 127.0.0.1 > nul\n"
    "if exist \"%previous%\" rmdir /s /q \"%previous%\"\n"
    "mkdir \"%previous%\"\n"
    "if not exist \"%previous%\\\" goto previous_failed\n"
    "echo Copying \"{src_dir}\" to \"%staging%\"\n"
    "robocopy \"{src_dir}\" \"%staging%\" {robocopy_options}\n"
    "if errorlevel 8 echo robocopy could not copy everything: exit code %errorlevel%\n"
    "if errorlevel 8 goto copy_failed\n"
    "if not exist \"%staging%\\main.exe\" goto copy_failed\n"
    "pushd \"%staging%\"\n"
    "for /d %%N in (*) do if not defined failed call :put \"%%N\"\n"
    "for %%N in (*) do if /i not \"%%N\" == \"main.exe\" if not defined failed call :put \"%%N\"\n"
    "popd\n"
    "if not defined failed call :put \"main.exe\"\n"
    "exit /b 0\n"
    ":copy_failed\n"
    "set \"failed=the new version could not be copied into the install directory\"\n"
    "exit /b 0\n"
    ":previous_failed\n"
    "set \"failed=the directory previous could not be made in the install directory\"\n"
    "exit /b 0\n"
    "\n"
    ":put\n"
    "echo Putting %1 in place\n"
    "if not exist \"{dst_dir}\\%~1\" goto put_new\n"
    "move /Y \"{dst_dir}\\%~1\" \"%previous%\\%~1\"\n"
    "if exist \"{dst_dir}\\%~1\" goto put_failed\n"
    "if not exist \"%previous%\\%~1\" goto put_failed\n"
    "goto put_new_one\n"
    ":put_new\n"
    "set \"added=%added% %1\"\n"
    ":put_new_one\n"
    "move /Y \"%staging%\\%~1\" \"{dst_dir}\\%~1\"\n"
    "if exist \"%staging%\\%~1\" goto put_failed\n"
    "if not exist \"{dst_dir}\\%~1\" goto put_failed\n"
    "exit /b 0\n"
    ":put_failed\n"
    "set \"failed=a file of the new version could not be put in place\"\n"
    "exit /b 0\n"
    "\n"
    ":wait_until_ready\n"
    "echo Waiting up to {ready_seconds} seconds for the new program to be ready\n"
    "set /a waited=0\n"
    ":wait_until_ready_again\n"
    "if exist \"%ready%\" goto is_ready\n"
    "call :new_program_ended\n"
    "if defined ended goto ended_early\n"
    "if %waited% geq {ready_seconds} goto not_ready\n"
    "ping -n 2 127.0.0.1 > nul\n"
    "set /a waited+=1\n"
    "goto wait_until_ready_again\n"
    ":ended_early\n"
    "if exist \"%ready%\" goto is_ready\n"
    "set \"failed=the new program ended before it was ready\"\n"
    "exit /b 0\n"
    ":not_ready\n"
    "set \"failed=the new program was not ready within {ready_seconds} seconds\"\n"
    "call :end_new_program\n"
    "exit /b 0\n"
    ":is_ready\n"
    "echo The new program is ready\n"
    "exit /b 0\n"
    "\n"
    ":new_program_ended\n"
    "set \"ended=\"\n"
    "if not exist \"%pid_file%\" exit /b 0\n"
    "del /f /q \"%pid_file%\" 2> nul\n"
    "if not exist \"%pid_file%\" set \"ended=yes\"\n"
    "exit /b 0\n"
    "\n"
    ":end_new_program\n"
    "if not exist \"%pid_file%\" goto pid_unknown\n"
    "set \"pid=\"\n"
    "set /p pid=< \"%pid_file%\"\n"
    "set /a pid_number=0\n"
    "set /a \"pid_number=pid\" 2> nul\n"
    "call :new_program_ended\n"
    "if defined ended goto new_program_gone\n"
    "if %pid_number% leq 0 goto pid_unknown\n"
    "echo Ending the new program, process %pid_number%\n"
    "taskkill /F /PID %pid_number%\n"
    "set /a waited=0\n"
    ":end_new_program_again\n"
    "call :new_program_ended\n"
    "if defined ended goto new_program_gone\n"
    "if %waited% geq 30 goto new_program_stays\n"
    "ping -n 2 127.0.0.1 > nul\n"
    "set /a waited+=1\n"
    "goto end_new_program_again\n"
    ":new_program_gone\n"
    "echo The new program has ended\n"
    "exit /b 0\n"
    ":new_program_stays\n"
    "set \"failed=%failed%; it could not be ended, process %pid_number%\"\n"
    "exit /b 0\n"
    ":pid_unknown\n"
    "echo The new program did not say which process it is and is not ended\n"
    "exit /b 0\n"
    "\n"
    ":clean_up\n"
    "del /f /q \"%ready%\"\n"
    "del /f /q \"%pid_file%\" 2> nul\n"
    "if exist \"%pid_file%\" ping -n 2 127.0.0.1 > nul\n"
    "del /f /q \"%pid_file%\" 2> nul\n"
    "rmdir /s /q \"%previous%\"\n"
    "rmdir /s /q \"%staging%\"\n"
    "exit /b 0\n"
    "\n"
    ":put_back\n"
    "echo Update to {version} failed: %failed%\n"
    "if not exist \"%staging%\" mkdir \"%staging%\"\n"
    "for %%N in (%added%) do move /Y \"{dst_dir}\\%%~N\" \"%staging%\\%%~N\"\n"
    "if not exist \"%previous%\\\" goto put_back_done\n"
    "pushd \"%previous%\"\n"
    "for /d %%N in (*) do call :put_back_one \"%%N\"\n"
    "for %%N in (*) do call :put_back_one \"%%N\"\n"
    "popd\n"
    "rmdir \"%previous%\"\n"
    ":put_back_done\n"
    "rmdir /s /q \"%staging%\"\n"
    "del /f /q \"%ready%\" 2> nul\n"
    "del /f /q \"%pid_file%\" 2> nul\n"
    "> \"{failure_record}.tmp\" echo {{\"version\": \"{version}\", \"failed_at\": {failed_at}, "
    "\"reason\": \"%failed%\", \"reported\": false}}\n"
    "move /Y \"{failure_record}.tmp\" \"{failure_record}\"\n"
    "exit /b 0\n"
    ":put_back_one\n"
    "if exist \"{dst_dir}\\%~1\" move /Y \"{dst_dir}\\%~1\" \"%staging%\\%~1\"\n"
    "move /Y \"%previous%\\%~1\" \"{dst_dir}\\%~1\"\n"
    "exit /b 0\n";

const std::string_view kLogLinesTemplate = "set \"log_file={log_file_path}\"";

// cmd.exe does not read a batch file whole: it reads one line (or one
// parenthesised block), runs it, and opens the file again at the saved offset
// for the next. A script that simply deleted itself would fail reading on
// ("The batch file cannot be found"). This line is read and expanded in one
// piece first: "%~f0" becomes the script's full path. "(goto)" without a label
// then fails, silently by "2>nul", and a failed goto ends the batch file the
// way "exit /b" would, except that the rest of the line already read still
// runs. So "del" removes the file after cmd.exe has stopped reading it, and
// nothing after this line ever runs.
const std::string_view kDeleteSelfLine = "(goto) 2>nul & del \"%~f0\"";

const std::vector<std::string>& robocopy_overwrite_options() {
  // /E: subdirectories, empty ones too. /IS /IT: also the files that look the
  // same or differ in attributes only, so that every file is overwritten.
  // /R:10 /W:1: a file in use (the old program still ending) is retried ten
  // times a second apart instead of robocopy's default of a million times 30
  // seconds. /NP: no percentages in the log.
  static const std::vector<std::string> options{"/E", "/IS", "/IT", "/R:10", "/W:1", "/NP"};
  return options;
}

const std::string_view kRobocopyPurgeOption = "/PURGE";
const std::string_view kRobocopyExcludeOption = "/XF";

const std::string_view kBatchFilePrefix = "morvane_install_";
const std::string_view kBatchFileSuffix = ".bat";

namespace {

bool is_name(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

bool is_drive_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The length of the drive at the start of `path`: 2 for "C:", the whole
// "\\server\share" of a UNC path, else 0.
std::size_t drive_length(std::string_view path) {
  if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') return 2;
  if (path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) &&
      !is_separator(path[2])) {
    auto next_separator = [&](std::size_t from) {
      const std::size_t at = path.find_first_of("\\/", from);
      return at == std::string_view::npos ? path.size() : at;
    };
    const std::size_t server_end = next_separator(2);
    if (server_end == path.size()) return path.size();
    return next_separator(server_end + 1);
  }
  return 0;
}

bool same_drive(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string fill_template(std::string_view text, const std::map<std::string, std::string>& values,
                          std::string_view what) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c == '}') {
      if (at + 1 < text.size() && text[at + 1] == '}') {
        out += '}';
        at += 2;
        continue;
      }
      throw TemplateError(fmt::format(
          "{} has a single \"}}\" at offset {} (a literal brace is written twice)", what, at));
    }
    if (c != '{') {
      out += c;
      ++at;
      continue;
    }
    if (at + 1 < text.size() && text[at + 1] == '{') {
      out += '{';
      at += 2;
      continue;
    }
    const std::size_t end = text.find_first_of("{}", at + 1);
    if (end == std::string_view::npos || text[end] != '}') {
      throw TemplateError(fmt::format(
          "{} has a single \"{{\" at offset {} (a literal brace is written twice)", what, at));
    }
    const std::string name(text.substr(at + 1, end - at - 1));
    if (!is_name(name)) {
      throw TemplateError(
          fmt::format("{} has a placeholder \"{{{}}}\" at offset {} that is not "
                      "a name of letters, digits and underscores",
                      what, logging::escape_controls(name), at));
    }
    const auto value = values.find(name);
    if (value == values.end()) {
      throw TemplateError(
          fmt::format("{} names the placeholder \"{{{}}}\", which has no value", what, name));
    }
    out += value->second;
    at = end + 1;
  }
  return out;
}

std::vector<std::string> robocopy_option_list(
    bool purge, const std::optional<std::vector<std::string>>& exclude,
    const std::optional<std::vector<std::string>>& override_options) {
  if (override_options) return *override_options;
  std::vector<std::string> options = robocopy_overwrite_options();
  if (purge) {
    options.emplace_back(kRobocopyPurgeOption);
    if (exclude && !exclude->empty()) {
      options.emplace_back(kRobocopyExcludeOption);
      options.insert(options.end(), exclude->begin(), exclude->end());
    }
  }
  return options;
}

std::string option_text(const std::vector<std::string>& options) {
  std::string text;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) text += ' ';
    text += options[i];
  }
  return text;
}

std::string windows_path_join(std::string_view dir, std::string_view name) {
  const std::size_t name_drive = drive_length(name);
  std::string_view rest = name.substr(name_drive);
  const bool rooted = !rest.empty() && is_separator(rest.front());
  if (name_drive > 0) {
    // A UNC share is always rooted; "D:x" is relative to D's own directory
    // unless D is the directory's drive.
    const bool unc = name_drive > 2;
    if (rooted || unc ||
        !same_drive(name.substr(0, name_drive), dir.substr(0, drive_length(dir)))) {
      return std::string(name);
    }
    name = rest;
  } else if (rooted) {
    return std::string(dir.substr(0, drive_length(dir))) + std::string(name);
  }
  std::string joined(dir);
  const bool bare_drive = joined.size() == 2 && drive_length(joined) == 2;
  if (!joined.empty() && !is_separator(joined.back()) && !bare_drive) joined += '\\';
  return joined + std::string(name);
}

std::string windows_native(std::string_view path) {
  std::string native(path);
  std::replace(native.begin(), native.end(), '/', '\\');
  return native;
}

void check_batch_value(std::string_view value, std::string_view what) {
  const bool unsafe = std::any_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::string_view("\"%!^&|<>").find(c) != std::string_view::npos || u < 0x20 || u == 0x7f;
  });
  if (unsafe) {
    throw InstallError(fmt::format(
        "the install script cannot name {} \"{}\": it holds a double quote, %, !, ^, &, |, <, > "
        "or a control character, which the batch script would not take literally",
        what, logging::escape_controls(value)));
  }
}

}  // namespace app
