#pragma once

// Writing whole lines to a stream that may take only part of one (a full
// disk): a text after one that got out only in part starts on a line of its
// own, so that it never continues the torn one. For the log file and the
// console writers, each of which keeps its own `torn` flag under its own
// lock or thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "os/console.h"

namespace logging {

// Writes `text` (whole lines) to `sink`, an os::StandardStream or an
// os::FileDescriptor, with one write. Errors are dropped: a log or console
// that cannot be written must not end a backup.
template <typename Sink>
void write_whole_lines(const Sink& sink, bool& torn, std::string_view text) {
  if (torn) {
    std::string with_break;
    with_break.reserve(text.size() + 1);
    with_break += '\n';
    with_break += text;
    const std::size_t n = os::write_record(sink, with_break);
    if (n == 0) return;  // nothing got out: the earlier line is still torn
    torn = n < with_break.size();
    return;
  }
  const std::size_t n = os::write_record(sink, text);
  torn = n > 0 && n < text.size();
}

}  // namespace logging
