#include "os/text_encoding.h"

#include <windows.h>

#include <climits>
#include <clocale>
#include <string>

namespace os {
namespace {

// The code pages in which ASCII text passes unchanged as UTF-8.
bool is_utf8_or_ascii(UINT code_page) {
  return code_page == CP_UTF8 || code_page == 20127;
}

struct State {
  Conversion conversion;
  UINT code_page;
};

// The length of the UTF-8 sequence at the start of `text`, or 0 when it is
// invalid; `incomplete` is set when it is cut short by the end of the text.
std::size_t utf8_sequence(std::string_view text, bool& incomplete) {
  incomplete = false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  char32_t code = lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) {
      incomplete = true;
      return 0;
    }
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3f);
    // Overlong forms, surrogates and code points past U+10FFFF are invalid
    // as soon as the second byte shows it.
    if (i == 1 && length > 2) {
      const char32_t at_least = code << (6 * (length - 2));
      const char32_t at_most = at_least | ((1u << (6 * (length - 2))) - 1);
      if (at_most < min || at_least > 0x10ffff || (at_least >= 0xd800 && at_most <= 0xdfff)) {
        return 0;
      }
    }
  }
  return length;
}

// UTF-16 of one well-formed UTF-8 sequence.
std::wstring wide_of(std::string_view sequence) {
  wchar_t wide[2];
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, sequence.data(),
                                      static_cast<int>(sequence.size()), wide, 2);
  return std::wstring(wide, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Appends `wide` in `code_page`; false when a character has no form there.
bool append_in(UINT code_page, std::wstring_view wide, std::string& out) {
  if (wide.empty()) return true;
  const int size = static_cast<int>(wide.size());
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  BOOL used_default = FALSE;
  int n = ::WideCharToMultiByte(code_page, flags, wide.data(), size, nullptr, 0, nullptr,
                                &used_default);
  if (n == 0 && ::GetLastError() == ERROR_INVALID_FLAGS) {
    flags = 0;
    n = ::WideCharToMultiByte(code_page, flags, wide.data(), size, nullptr, 0, nullptr,
                              &used_default);
  }
  if (n <= 0 || used_default) return false;
  std::string bytes(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(code_page, flags, wide.data(), size, bytes.data(), n, nullptr, nullptr);
  out += bytes;
  return true;
}

TextConverter::Result utf8_to_system(UINT code_page, std::string_view text, std::string& out) {
  // Sequence by sequence, so that a failure has its offset.
  std::size_t at = 0;
  while (at < text.size()) {
    bool incomplete = false;
    const std::size_t length = utf8_sequence(text.substr(at), incomplete);
    if (length == 0) return {false, at, !incomplete};
    const std::string_view sequence = text.substr(at, length);
    if (is_utf8_or_ascii(code_page) && (code_page == CP_UTF8 || length == 1)) {
      out += sequence;
    } else if (!append_in(code_page, wide_of(sequence), out)) {
      return {false, at, false};
    }
    at += length;
  }
  return {};
}

TextConverter::Result system_to_utf8(UINT code_page, std::string_view text, std::string& out) {
  if (code_page == CP_UTF8) {
    std::size_t at = 0;
    while (at < text.size()) {
      bool incomplete = false;
      const std::size_t length = utf8_sequence(text.substr(at), incomplete);
      if (length == 0) return {false, at, !incomplete};
      out += text.substr(at, length);
      at += length;
    }
    return {};
  }
  // Character by character: one byte, or two after a lead byte of a
  // double-byte code page.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 1;
    if (::IsDBCSLeadByteEx(code_page, static_cast<BYTE>(text[at]))) {
      if (at + 1 >= text.size()) return {false, at, false};
      length = 2;
    }
    wchar_t wide[2];
    const int n = ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text.data() + at,
                                        static_cast<int>(length), wide, 2);
    if (n <= 0) return {false, at, true};
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide, n, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, n, utf8.data(), bytes, nullptr, nullptr);
    out += utf8;
    at += length;
  }
  return {};
}

}  // namespace

void adopt_system_locale() {
  // The code page is the system's already; the C runtime's functions follow
  // it once the locale is set.
  std::setlocale(LC_CTYPE, "");
}

bool system_uses_utf8() {
  return is_utf8_or_ascii(::GetACP());
}

TextConverter::TextConverter(Conversion conversion) {
  state_ = new State{conversion, ::GetACP()};
}

TextConverter::~TextConverter() {
  delete static_cast<State*>(state_);
}

TextConverter::Result TextConverter::convert(std::string_view text, std::string& out) {
  const auto* state = static_cast<const State*>(state_);
  if (text.size() > INT_MAX) return {false, 0, false};
  return state->conversion == Conversion::kUtf8ToSystem
             ? utf8_to_system(state->code_page, text, out)
             : system_to_utf8(state->code_page, text, out);
}

}  // namespace os
