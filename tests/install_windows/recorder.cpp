// A stand-in for the programs the Windows installer's batch script runs,
// since Wine's robocopy does nothing. It appends one line to the file that
// MORVANE_RECORD names: its own file name, its working directory and its
// arguments, separated by "|". Named robocopy.exe it also copies the files
// directly in its first argument into its second (no subdirectories) and
// ends with 1, robocopy's "files were copied"; under any other name it ends
// with 0. Started by the installer's script as the new program (with
// MORVANE_READY_FILE set), it writes that readiness file as the program does
// once it runs, and its line ends in "|told ready"; with MORVANE_NEVER_READY
// set as well it does not, and the line ends in "|not ready".

#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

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

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const fs::path program(self);

  std::string line = utf8(program.filename().wstring());
  line.append("|").append(utf8(fs::current_path().wstring()));
  for (int i = 1; i < argc; ++i) line.append("|").append(utf8(argv[i]));
  const bool robocopy = _wcsicmp(program.filename().c_str(), L"robocopy.exe") == 0;
  wchar_t ready[MAX_PATH] = {};
  if (!robocopy && ::GetEnvironmentVariableW(L"MORVANE_READY_FILE", ready, MAX_PATH) > 0) {
    if (::GetEnvironmentVariableW(L"MORVANE_NEVER_READY", nullptr, 0) > 0) {
      line.append("|not ready");
    } else {
      std::ofstream(fs::path(ready), std::ios::binary) << "ready\n";
      line.append("|told ready");
    }
  }
  wchar_t record[MAX_PATH] = {};
  if (::GetEnvironmentVariableW(L"MORVANE_RECORD", record, MAX_PATH) > 0) {
    std::ofstream(fs::path(record), std::ios::app | std::ios::binary) << line << "\n";
  }

  int status = 0;
  if (robocopy && argc >= 3) {
    std::error_code error;
    bool copied = true;
    fs::create_directories(argv[2], error);  // as robocopy makes its destination
    for (const fs::directory_entry& entry : fs::directory_iterator(argv[1], error)) {
      if (!entry.is_regular_file()) continue;
      const fs::path to = fs::path(argv[2]) / entry.path().filename();
      copied = ::CopyFileW(entry.path().c_str(), to.c_str(), FALSE) && copied;
    }
    status = error || !copied ? 8 : 1;
  }
  ::LocalFree(argv);
  return status;
}
