// The Windows half of the process tests' child program (proc/test_child.h).

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "proc/process.h"
#include "proc/test_child.h"
#include "proc/windows_command_line.h"

namespace proc::test_child {
namespace {

std::u16string wide_utf16(std::wstring_view text) {
  return {text.begin(), text.end()};
}

std::string wide_utf8(std::wstring_view text) {
  return windows::utf8_from_utf16(wide_utf16(text));
}

void write_out(std::string_view text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

// The child's side: the modes of proc/test_child.h, and of Windows alone:
//   args ...       writes each following argument as the C runtime gave it
//                  and as CommandLineToArgvW splits the command line, each
//                  ended by NUL, the two lists apart by a line "--"
//   break          as wait-input, but first takes CTRL_BREAK_EVENT, writing
//                  "break" on standard output for each, and writes "ready"
[[noreturn]] void child(int argc, wchar_t** argv) {
  std::wstring mode = argc > 2 ? argv[2] : L"";
  if (mode == L"args") {
    std::string out;
    for (int i = 3; i < argc; ++i) out.append(wide_utf8(argv[i])).append(1, '\0');
    out.append("--\n");
    int count = 0;
    wchar_t** split = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    for (int i = 3; i < count; ++i) out.append(wide_utf8(split[i])).append(1, '\0');
    ::LocalFree(split);
    write_out(out);
    ::ExitProcess(0);
  }
  if (mode == L"env") {
    wchar_t* block = ::GetEnvironmentStringsW();
    std::string out;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      out.append(wide_utf8(entry)).append(1, '\0');
    }
    ::FreeEnvironmentStringsW(block);
    write_out(out);
    ::ExitProcess(0);
  }
  if (mode == L"exit" && argc > 3)
    ::ExitProcess(static_cast<UINT>(std::wcstoul(argv[3], nullptr, 10)));
  if (mode == L"stderr" && argc > 3) {
    const unsigned long lines = std::wcstoul(argv[3], nullptr, 10);
    for (unsigned long i = 0; i < lines; ++i) {
      std::string line = std::to_string(i);
      line.resize(99, 'e');
      if (i + 1 < lines) line.push_back('\n');
      DWORD written = 0;
      ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()),
                  &written, nullptr);
    }
    write_out("done\n");
    ::ExitProcess(0);
  }
  if (mode == L"write" && argc > 3) {
    write_out(wide_utf8(argv[3]));
    ::ExitProcess(0);
  }
  if (mode == L"hang") {
    ::Sleep(INFINITE);
  }
  if (mode == L"supervise") {
    Options options;
    options.argv = {wide_utf8(argv[0]), "--proc-child", "hang"};
    options.supervised = true;
    Process grandchild = Process::spawn(options);
    write_out(std::to_string(grandchild.pid()) + "\n");
    char buffer[16];
    DWORD count = 0;
    (void)::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, nullptr);
    ::ExitProcess(0);  // without waiting for it: the job has to end it
  }
  if (mode == L"detach") {
    Options options;
    options.argv = {wide_utf8(argv[0]), "--proc-child", "hang"};
    options.windows_creation_flags = CREATE_NEW_CONSOLE;
    long pid = 0;
    {
      Process grandchild = Process::spawn(options);
      pid = grandchild.pid();
      grandchild.detach();
    }  // not waited for here
    write_out(std::to_string(pid) + "\n");
    ::ExitProcess(0);
  }
  if (mode == L"break") {
    ::SetConsoleCtrlHandler(
        [](DWORD event) -> BOOL {
          if (event != CTRL_BREAK_EVENT) return FALSE;
          write_out("break\n");
          return TRUE;
        },
        TRUE);
    write_out("ready\n");
    mode = L"wait-input";
  }
  if (mode == L"wait-input") {
    char buffer[256];
    DWORD count = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, nullptr) &&
           count > 0) {
    }
    ::ExitProcess(0);
  }
  ::ExitProcess(99);
}

// Runs before main: in the child, the test framework never starts.
const bool kIsChild = [] {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv != nullptr && argc > 1 && std::wstring_view(argv[1]) == L"--proc-child") {
    child(argc, argv);
  }
  ::LocalFree(argv);
  return false;
}();

std::string own_program() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return wide_utf8(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

std::vector<std::string> argv(const std::vector<std::string>& mode_and_arguments) {
  std::vector<std::string> argv{own_program(), "--proc-child"};
  argv.insert(argv.end(), mode_and_arguments.begin(), mode_and_arguments.end());
  return argv;
}

std::vector<std::string> comparable(std::vector<std::string> entries) {
  // Wine adds variables of its own (WINE..., SystemDrive) when a process
  // starts; Windows adds none.
  std::erase_if(entries, [](const std::string& entry) {
    return entry.starts_with("WINE") || entry.starts_with("SystemDrive=");
  });
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<std::string> process_environment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    // Entries of drives' current directories ("=C:=C:\\...") are no variables.
    if (*entry != L'=') entries.push_back(wide_utf8(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

void set_process_variable(const std::string& name, const std::string& value) {
  const std::u16string wide_name = windows::utf16_from_utf8(name, "variable name");
  const std::u16string wide_value = windows::utf16_from_utf8(value, "variable value");
  ::SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(wide_name.c_str()),
                            reinterpret_cast<const wchar_t*>(wide_value.c_str()));
}

void unset_process_variable(const std::string& name) {
  const std::u16string wide_name = windows::utf16_from_utf8(name, "variable name");
  ::SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(wide_name.c_str()), nullptr);
}

std::vector<std::pair<std::string, std::string>> essential_variables() {
  std::wstring root(MAX_PATH, L'\0');
  const DWORD length =
      ::GetEnvironmentVariableW(L"SystemRoot", root.data(), static_cast<DWORD>(root.size()));
  root.resize(length < root.size() ? length : 0);
  return {{"SystemRoot", wide_utf8(root)}};
}

bool broken_pipe_signal_pending() {
  return false;
}

InheritablePipe::InheritablePipe() {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) std::abort();
  read_end_ = reinterpret_cast<std::intptr_t>(read_end);
  write_end_ = reinterpret_cast<std::intptr_t>(write_end);
}

InheritablePipe::~InheritablePipe() {
  close_write_end();
  ::CloseHandle(reinterpret_cast<HANDLE>(read_end_));
}

void InheritablePipe::close_write_end() {
  if (write_end_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(write_end_));
  write_end_ = -1;
}

bool InheritablePipe::broken() const {
  DWORD available = 0;
  const BOOL open = ::PeekNamedPipe(reinterpret_cast<HANDLE>(read_end_), nullptr, 0, nullptr,
                                    &available, nullptr);
  return !open && ::GetLastError() == ERROR_BROKEN_PIPE;
}

bool running(long pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool runs = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return runs;
}

HeldProcess::HeldProcess(long pid)
    : handle_(reinterpret_cast<std::intptr_t>(
          ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)))) {
  if (handle_ == 0) throw std::runtime_error("cannot open process " + std::to_string(pid));
}

HeldProcess::~HeldProcess() {
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool HeldProcess::running() const {
  return !ends_within(std::chrono::milliseconds(0));
}

bool HeldProcess::ends_within(std::chrono::milliseconds limit) const {
  return ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_),
                               static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

void HeldProcess::kill() const {
  ::TerminateProcess(reinterpret_cast<HANDLE>(handle_), 9);
}

bool end_detached(long pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  ::TerminateProcess(process, 1);
  const bool ended = ::WaitForSingleObject(process, 60'000) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

void kill_process(long pid) {
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return;
  ::TerminateProcess(process, 9);
  ::CloseHandle(process);
}

}  // namespace proc::test_child
