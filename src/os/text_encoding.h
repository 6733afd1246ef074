#pragma once

// The system's text encoding (the locale's character set on POSIX systems,
// the ANSI code page on Windows) and conversion between it and UTF-8, the
// encoding the program works in. Read the locale once it is set up (main
// calls os::adopt_system_locale first thing).

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace os {

// Takes the character set the user's environment names (LC_CTYPE from
// LANG/LC_ALL) as the process's own. Call in main before other threads.
void adopt_system_locale();

// Whether the system's encoding is UTF-8, so that text passes unchanged. The
// "C" locale counts as UTF-8: ASCII is the same in both.
[[nodiscard]] bool system_uses_utf8();

// Converts text in the system's encoding (files the program reads, the
// engine's output) to UTF-8. Throws std::runtime_error naming the byte offset
// of the first byte the encoding cannot decode. On a UTF-8 system the text is
// returned as it is; its validity is checked where it is decoded further
// (JSON).
[[nodiscard]] std::string system_text_to_utf8(std::string_view text);

enum class Conversion { kUtf8ToSystem, kSystemToUtf8 };

// A converter in one direction between UTF-8 and the system's encoding. Owns
// a converter state: one thread at a time; make one per thread. Not copyable.
class TextConverter {
 public:
  explicit TextConverter(Conversion conversion);
  ~TextConverter();
  TextConverter(const TextConverter&) = delete;
  TextConverter& operator=(const TextConverter&) = delete;

  // Whether the system can convert in this direction at all.
  [[nodiscard]] bool available() const { return state_ != nullptr; }

  struct Result {
    bool ok = true;
    // On failure: the offset of the first byte of `text` that could not be
    // converted, and whether it is invalid (else an incomplete sequence at
    // the end or a character the other side has no form for).
    std::size_t failed_at = 0;
    bool invalid = false;
  };

  // Converts all of `text`, from the initial state, appending to `out`
  // (which holds the converted part on failure too). Only when available().
  Result convert(std::string_view text, std::string& out);

 private:
  void* state_ = nullptr;
};

}  // namespace os
