// Reads what a running Windows program has written to its console: the text
// of the console's screen buffer, up to the cursor's line, trailing blanks
// taken off each line, written as UTF-8 to OUTPUT.
//
//   console_text.exe PROGRAM OUTPUT
//
// PROGRAM is the full path of the program's executable (compared without
// regard to case); the first running process of it is read. Exit status 0
// when the text was written, 2 when no such process runs, 3 when its console
// cannot be read. A console of its own needs a window station with a
// display: under Wine, an X server.

#include <windows.h>
// windows.h first.
#include <tlhelp32.h>

#include <cstdio>
#include <string>

#include "utf8.h"

namespace {

DWORD process_of(const std::wstring& program) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD found = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && found == 0;
       more = Process32NextW(snapshot, &entry)) {
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
      path.resize(size);
      if (_wcsicmp(path.c_str(), program.c_str()) == 0) found = entry.th32ProcessID;
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 1;
  const DWORD pid = process_of(argv[1]);
  if (pid == 0) return 2;
  FreeConsole();
  if (!AttachConsole(pid)) return 3;
  const HANDLE screen =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info)) return 3;
  std::wstring text;
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    std::wstring line(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD read = 0;
    if (!ReadConsoleOutputCharacterW(screen, line.data(), static_cast<DWORD>(line.size()),
                                     COORD{0, y}, &read)) {
      return 3;
    }
    line.resize(read);
    while (!line.empty() && line.back() == L' ') line.pop_back();
    text += line + L"\n";
  }
  CloseHandle(screen);
  FreeConsole();
  FILE* out = _wfopen(argv[2], L"wb");
  if (out == nullptr) return 3;
  const std::string bytes = utf8(text);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && written ? 0 : 3;
}
