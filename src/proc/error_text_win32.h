#pragma once

// Windows' error numbers as this layer reports them. Used only by the
// layer's *_win32.cpp files.

#include <string>

namespace proc::windows {

// The system's text for `error` (a GetLastError() code) without its final
// full stop, followed by " (error N)"; "error N" alone where the system has
// no text for it.
[[nodiscard]] std::string error_text(unsigned long error);

}  // namespace proc::windows
