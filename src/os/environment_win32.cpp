#include "os/environment.h"

#include <windows.h>

#include <system_error>

#include "os/wide_win32.h"

namespace os {

std::filesystem::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      throw std::system_error(win32::last_error(), "cannot find the program's own executable");
    }
    // A name that fills the buffer may have been cut short.
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    if (buffer.size() >= 32768) {
      throw std::system_error(std::make_error_code(std::errc::filename_too_long),
                              "cannot find the program's own executable");
    }
    buffer.resize(buffer.size() * 2);
  }
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical(buffer, ec);
  if (ec) throw std::system_error(ec, "cannot find the program's own executable");
  return exe;
}

std::optional<std::string> environment_variable(const std::string& name) {
  const std::wstring wide_name = win32::to_wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    if (n == 0) {
      // 0 is both "not set" and "set to the empty string".
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // A value that did not fit: n is the size it needs, its null included.
    if (n < value.size()) {
      value.resize(n);
      return win32::from_wide(value);
    }
    value.resize(n);
  }
}

std::optional<std::string> home_directory() {
  if (std::optional<std::string> profile = environment_variable("USERPROFILE");
      profile && !profile->empty()) {
    return profile;
  }
  std::optional<std::string> drive = environment_variable("HOMEDRIVE");
  std::optional<std::string> path = environment_variable("HOMEPATH");
  if (drive && path && !path->empty()) return *drive + *path;
  return std::nullopt;
}

}  // namespace os
