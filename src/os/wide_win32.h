#pragma once

// For the Windows halves of every layer (*_win32.cpp): text in the wchar_t
// strings Windows' own functions take (os/utf16.h converts), Windows' error
// numbers in the terms the os layer reports them (std::generic_category), and
// the system's text for an error. Any thread.

#include <string>
#include <string_view>
#include <system_error>

#include "os/utf16.h"

namespace os::win32 {

// As os::utf16_from_utf8 and os::utf8_from_utf16, in wchar_t strings: by
// default they throw std::system_error (std::errc::illegal_byte_sequence)
// for text that is not valid UTF-8 or UTF-16.
[[nodiscard]] std::wstring to_wide(std::string_view utf8, Malformed malformed = Malformed::kRefuse);
[[nodiscard]] std::string from_wide(std::wstring_view utf16,
                                    Malformed malformed = Malformed::kRefuse);

// The errno value closest to Windows' error `code` (GetLastError()).
[[nodiscard]] int errno_of(unsigned long code);
[[nodiscard]] std::error_code error_of(unsigned long code);
// The calling thread's last error, as error_of.
[[nodiscard]] std::error_code last_error();

// The system's one-line text for Windows' error `code` (GetLastError()), in
// UTF-8: line breaks made blanks, without its final full stop; empty where
// the system has no text for it.
[[nodiscard]] std::string system_text(unsigned long code);
// system_text followed by " (error N)"; "error N" alone where the system has
// no text.
[[nodiscard]] std::string error_text(unsigned long code);

}  // namespace os::win32
