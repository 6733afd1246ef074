// A stand-in for the backup engine on Windows, installed beside the program
// as morvane_windows_64.exe. It answers "unlock" and "backup" the way restic
// does with --json, and records how it was started.
//
// The repository argument after "-r" names a scenario directory:
//   stdout.bin        bytes the backup command writes to standard output
//                     (absent: the records of a small backup, see below)
//   stderr.bin        bytes the backup command writes to standard error
//   exit_code         exit status of the backup command (default 0)
//   unlock_exit_code  exit status of the unlock command (default 0)
// Every call appends one JSON line to calls.jsonl in that directory:
//   "command"       "unlock" or "backup"
//   "command_line"  the command line as the process received it
//   "argv"          the arguments as the C runtime split them
//   "shell_argv"    the arguments as CommandLineToArgvW splits them
//   "env"           every environment variable, name to value
// A call without "-r" and a directory after it exits with 2.
//
// The records of a small backup: two status records and the summary, whose
// "files_new" is the number of path arguments the backup command was given.

#include <windows.h>
// windows.h first.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utf8.h"

namespace {

using nlohmann::json;

json environment() {
  json env = json::object();
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // The per-drive entries ("=C:=C:\...") start with '='.
    const std::size_t equals = text.find(L'=', 1);
    if (equals == std::wstring_view::npos) continue;
    env[utf8(text.substr(0, equals))] = utf8(text.substr(equals + 1));
  }
  FreeEnvironmentStringsW(block);
  return env;
}

std::vector<std::string> shell_arguments() {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!list) return args;
  for (int i = 0; i < count; ++i) args.push_back(utf8(list[i]));
  LocalFree(list);
  return args;
}

std::optional<std::string> read_file(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int number_in(const std::wstring& path, int fallback) {
  const std::optional<std::string> text = read_file(path);
  if (!text) return fallback;
  try {
    return std::stoi(*text);
  } catch (const std::exception&) {
    return fallback;
  }
}

void write_all(FILE* stream, const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

// What restic 0.18 writes for a backup of `paths` path arguments.
std::string backup_records(std::size_t paths) {
  const json status_start = {{"message_type", "status"},
                             {"percent_done", 0},
                             {"total_files", paths},
                             {"total_bytes", 512 * paths}};
  const json status_end = {{"message_type", "status"},   {"percent_done", 1},
                           {"total_files", paths},       {"files_done", paths},
                           {"total_bytes", 512 * paths}, {"bytes_done", 512 * paths}};
  const json summary = {
      {"message_type", "summary"},
      {"files_new", paths},
      {"files_changed", 0},
      {"files_unmodified", 0},
      {"dirs_new", 1},
      {"dirs_changed", 0},
      {"dirs_unmodified", 0},
      {"data_blobs", paths},
      {"tree_blobs", 1},
      {"data_added", 512 * paths},
      {"data_added_packed", 300 * paths},
      {"total_files_processed", paths},
      {"total_bytes_processed", 512 * paths},
      {"total_duration", 1.75},
      {"backup_start", "2026-12-24T10:00:00.000000000+01:00"},
      {"backup_end", "2026-12-24T10:00:01.750000000+01:00"},
      {"snapshot_id", "5f1c0e2a9b8d7c6e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e"}};
  return status_start.dump() + "\n" + status_end.dump() + "\n" + summary.dump() + "\n";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Bytes out as they are: no text-mode line ends added.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);

  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(utf8(argv[i]));
  std::wstring scenario;
  bool unlock = false;
  std::size_t paths = 0;
  bool in_paths = false;
  for (int i = 1; i < argc; ++i) {
    const std::wstring_view arg(argv[i]);
    if (arg == L"-r" && i + 1 < argc) scenario = argv[i + 1];
    if (arg == L"unlock") unlock = true;
    // backup -r URL --compression max --json PATH... --exclude=PATTERN
    if (arg.starts_with(L"--exclude=")) in_paths = false;
    if (in_paths) ++paths;
    if (arg == L"--json") in_paths = true;
  }
  if (scenario.empty()) {
    std::fputs("fake engine: no repository given with -r\n", stderr);
    return 2;
  }
  const std::wstring dir = scenario + L"\\";

  const json call = {{"command", unlock ? "unlock" : "backup"},
                     {"command_line", utf8(GetCommandLineW())},
                     {"argv", args},
                     {"shell_argv", shell_arguments()},
                     {"env", environment()}};
  {
    std::ofstream calls((dir + L"calls.jsonl").c_str(), std::ios::binary | std::ios::app);
    calls << call.dump() << "\n";
    if (!calls) {
      std::fputs("fake engine: cannot write calls.jsonl in the repository directory\n", stderr);
      return 2;
    }
  }

  if (unlock) return number_in(dir + L"unlock_exit_code", 0);
  write_all(stderr, read_file(dir + L"stderr.bin").value_or(""));
  write_all(stdout, read_file(dir + L"stdout.bin").value_or(backup_records(paths)));
  return number_in(dir + L"exit_code", 0);
}
