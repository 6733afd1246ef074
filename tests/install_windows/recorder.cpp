// A stand-in for the programs the Windows installer's batch script runs,
// since Wine's robocopy does nothing. It appends one line to the file that
// MORVANE_RECORD names: its own file name, its working directory, its
// arguments and what it did, separated by "|". Named robocopy.exe it also
// copies the files directly in its first argument into its second (no
// subdirectories) and ends with 1, robocopy's "files were copied", or with 8
// when MORVANE_COPY_FAILS is set.
//
// As main.exe it is the program as far as the script sees it: it makes the
// program's handshake with the script (app::InstallerHandshake), and with
// MORVANE_TEST_LOCK naming a file it takes the instance lock on it as the
// program does ("|took the lock"; "|found the lock held", and it ends).
// Started as the new program (MORVANE_READY_FILE set) it reports itself
// ready ("|told ready") and ends with 0; with MORVANE_ENDS_EARLY it ends at
// once without ("|ends early"); with MORVANE_NEVER_READY it never reports
// itself ready and keeps running, as a program that hangs in its start-up
// would, for a minute and a half at most ("|not ready", and its process ID
// last, "|process <ID>"; "|ended by itself" should it reach its end).
//
// Named ping.exe, it stands in for the script's clock: "-n N" waits N - 1
// seconds, as ping's echoes one second apart do. With MORVANE_PING_GATE set,
// the script's waits of one second ("-n 2") first wait until the file it
// names exists, which the test makes once it has seen the new program up; so
// the bound for the new program's readiness starts to run out only then,
// however long Wine takes to start that program.

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "app/update/install_outcome.h"
#include "os/instance_lock.h"

namespace fs = std::filesystem;

namespace {

std::string utf8(const std::wstring& text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

std::optional<fs::path> variable(const wchar_t* name) {
  wchar_t value[MAX_PATH] = {};
  if (::GetEnvironmentVariableW(name, value, MAX_PATH) == 0) return std::nullopt;
  return fs::path(value);
}

void record(const std::string& line) {
  if (const std::optional<fs::path> file = variable(L"MORVANE_RECORD")) {
    std::ofstream(*file, std::ios::app | std::ios::binary) << line << "\n";
  }
}

int ping(int argc, wchar_t** argv) {
  int echoes = 1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wstring(argv[i]) == L"-n") echoes = std::stoi(argv[i + 1]);
  }
  const std::optional<fs::path> gate = variable(L"MORVANE_PING_GATE");
  if (gate && echoes == 2) {
    for (int i = 0; i < 1200 && !fs::exists(*gate); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(echoes > 1 ? echoes - 1 : 0));
  return 0;
}

int robocopy(int argc, wchar_t** argv) {
  if (argc < 3) return 16;
  if (variable(L"MORVANE_COPY_FAILS")) return 8;
  std::error_code error;
  bool copied = true;
  fs::create_directories(argv[2], error);  // as robocopy makes its destination
  for (const fs::directory_entry& entry : fs::directory_iterator(argv[1], error)) {
    if (!entry.is_regular_file()) continue;
    const fs::path to = fs::path(argv[2]) / entry.path().filename();
    copied = ::CopyFileW(entry.path().c_str(), to.c_str(), FALSE) && copied;
  }
  return error || !copied ? 8 : 1;
}

// The new program, or the previous one, each as far as the script sees it:
// the handshake first, then the lock, as the program takes them.
int program(std::string line) {
  app::InstallerHandshake handshake;
  const bool new_program = variable(L"MORVANE_READY_FILE").has_value();
  const bool never_ready = new_program && variable(L"MORVANE_NEVER_READY");
  const bool ends_early = new_program && variable(L"MORVANE_ENDS_EARLY");
  if (never_ready) line += "|not ready";
  if (ends_early) line += "|ends early";
  std::optional<os::InstanceLock> lock;
  if (const std::optional<fs::path> lock_file = variable(L"MORVANE_TEST_LOCK")) {
    try {
      lock.emplace(*lock_file);
    } catch (const os::LockHeldError&) {
      record(line + "|found the lock held");
      return 1;
    }
    line += "|took the lock";
  }
  if (never_ready) {
    record(line + "|process " + std::to_string(::GetCurrentProcessId()));
    std::this_thread::sleep_for(std::chrono::seconds(90));
    record(line + "|ended by itself");
    return 0;
  }
  if (new_program && !ends_early) {
    handshake.report_ready();
    line += "|told ready";
  }
  record(line);
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const fs::path name = fs::path(self).filename();

  if (_wcsicmp(name.c_str(), L"ping.exe") == 0) return ping(argc, argv);
  std::string line = utf8(name.wstring());
  line.append("|").append(utf8(fs::current_path().wstring()));
  for (int i = 1; i < argc; ++i) line.append("|").append(utf8(argv[i]));
  if (_wcsicmp(name.c_str(), L"robocopy.exe") == 0) {
    const int status = robocopy(argc, argv);
    record(line);
    return status;
  }
  return program(line);
}
