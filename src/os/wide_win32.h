#pragma once

// UTF-8 and UTF-16 (the form Windows' own functions take text in) for the
// Windows halves of this layer, and Windows' error numbers in the terms the
// layer reports them (std::generic_category). Used only by *_win32.cpp.

#include <string>
#include <string_view>
#include <system_error>

namespace os::win32 {

// Throws std::system_error (std::errc::illegal_byte_sequence) for text that
// is not valid UTF-8 or UTF-16.
[[nodiscard]] std::wstring to_wide(std::string_view utf8);
[[nodiscard]] std::string from_wide(std::wstring_view utf16);

// The errno value closest to Windows' error `code` (GetLastError()).
[[nodiscard]] int errno_of(unsigned long code);
[[nodiscard]] std::error_code error_of(unsigned long code);
// The calling thread's last error, as error_of.
[[nodiscard]] std::error_code last_error();

}  // namespace os::win32
