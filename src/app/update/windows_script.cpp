#include "app/update/windows_script.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "log/log.h"

namespace app {

// Lines end in a line feed here; the batch file is written with carriage
// returns added. Every path stands between double quotes, so blanks and
// parentheses in it are plain characters, also inside the parenthesised
// block. Delayed expansion is switched off explicitly, as a machine may have
// it on by default, so that "!" stays a plain character too.
//
// robocopy ends with 0 to 7 when it copied (the bits say what it found) and
// with 8 or more when something could not be copied; "if errorlevel 8" is true
// for 8 and above.
//
// Nothing runs after the self-deleting line; the "exit /b 0" after it only
// keeps a cmd.exe that does not end the script there (Wine's) from running
// the copy a second time.
//
// The wait uses ping rather than timeout, which refuses to run when its input
// is not a console. Three echoes one second apart take about two seconds.
const std::string_view kBatchTemplate =
    "@echo off\n"
    "rem Installs a new version of the program: gives the old program time to\n"
    "rem end, copies the new files over the install directory, starts the new\n"
    "rem program and removes this script.\n"
    "setlocal EnableExtensions DisableDelayedExpansion\n"
    "set \"log_file=\"\n"
    "{log_lines}\n"
    "if defined log_file (\n"
    "    call :install >> \"%log_file%\" 2>&1\n"
    ") else (\n"
    "    call :install\n"
    ")\n"
    "echo Starting \"{dst_dir}\\main.exe\"\n"
    "start \"\" \"{dst_dir}\\main.exe\"\n"
    "{delete_self}\n"
    "exit /b 0\n"
    "\n"
    ":install\n"
    "echo Waiting for the old program to end\n"
    "ping -n 3 127.0.0.1 > nul\n"
    "echo Copying \"{src_dir}\" to \"{dst_dir}\"\n"
    "robocopy \"{src_dir}\" \"{dst_dir}\" {robocopy_options}\n"
    "if errorlevel 8 echo robocopy could not copy everything: exit code %errorlevel%\n"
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
