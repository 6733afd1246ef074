#include "os/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <climits>
#include <string>

namespace os {
namespace {

// A console takes text, not bytes: the record (in the system's code page,
// GetACP) goes to it as UTF-16 in one WriteConsoleW call, so that the console's
// own code page (often the OEM one) does not garble it. Gives the number of
// the record's bytes written: all or nothing.
std::size_t write_to_console(HANDLE console, std::string_view record) noexcept {
  try {
    if (record.size() > INT_MAX) return 0;
    const int size = static_cast<int>(record.size());
    const int n = ::MultiByteToWideChar(CP_ACP, 0, record.data(), size, nullptr, 0);
    if (n <= 0) return 0;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, record.data(), size, wide.data(), n);
    DWORD written = 0;
    std::size_t done = 0;
    while (done < wide.size()) {
      if (!::WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(wide.size() - done),
                           &written, nullptr) ||
          written == 0) {
        return 0;
      }
      done += written;
    }
    return record.size();
  } catch (...) {
    return 0;
  }
}

std::size_t write_all_to(HANDLE handle, std::string_view data) noexcept {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return 0;
  DWORD console_mode = 0;
  if (::GetFileType(handle) == FILE_TYPE_CHAR && ::GetConsoleMode(handle, &console_mode)) {
    return write_to_console(handle, data);
  }
  std::size_t written = 0;
  while (written < data.size()) {
    const std::size_t left = data.size() - written;
    const DWORD chunk = left > 0x7fffffffU ? 0x7fffffffU : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::WriteFile(handle, data.data() + written, chunk, &n, nullptr) || n == 0) break;
    written += n;
  }
  return written;
}

HANDLE handle_of(int fd) noexcept {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

}  // namespace

std::size_t write_record(StandardStream stream, std::string_view record) noexcept {
  return write_all_to(
      ::GetStdHandle(stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE),
      record);
}

std::size_t write_record(const FileDescriptor& file, std::string_view record) noexcept {
  return write_all_to(handle_of(file.get()), record);
}

void prepare_standard_streams() {
  // A program started without standard handles (from a service or a GUI
  // parent) has C runtime descriptors 0 to 2 unconnected: give each the null
  // device, both as descriptor and as the process's standard handle. A
  // write to a pipe whose reader is gone fails with an error on Windows, so
  // nothing more is needed for that.
  const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd <= 2; ++fd) {
    const HANDLE current = handle_of(fd);
    if (current != INVALID_HANDLE_VALUE && current != reinterpret_cast<HANDLE>(-2)) continue;
    const int opened = ::_wopen(L"NUL", (fd == 0 ? _O_RDONLY : _O_WRONLY) | _O_BINARY);
    if (opened < 0) continue;
    if (opened != fd) {
      (void)::_dup2(opened, fd);
      ::_close(opened);
    }
    ::SetStdHandle(ids[fd], handle_of(fd));
  }
}

void call_in_forked_children(void (* /*handler*/)()) {}

}  // namespace os
