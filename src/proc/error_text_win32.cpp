#include "proc/error_text_win32.h"

#include <windows.h>

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "proc/windows_command_line.h"

namespace proc::windows {

std::string error_text(unsigned long error) {
  std::array<wchar_t, 512> text{};
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, text.data(), static_cast<DWORD>(text.size()), nullptr);
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters");
  std::string message = utf8_from_utf16(std::u16string(text.begin(), text.begin() + length));
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) return fmt::format("error {}", error);
  return fmt::format("{} (error {})", message, error);
}

}  // namespace proc::windows
