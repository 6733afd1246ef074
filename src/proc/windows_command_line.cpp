#include "proc/windows_command_line.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace proc::windows {

namespace {

// CreateProcessW's limit for lpCommandLine, its terminating NUL included.
constexpr std::size_t kMaxCommandLine = 32767;

void append_utf16(std::u16string& out, char32_t code_point) {
  if (code_point < 0x10000) {
    out.push_back(static_cast<char16_t>(code_point));
  } else {
    code_point -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
  }
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

char16_t folded(char16_t unit) {
  return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

// The name of an environment entry: up to its first '=' that is not its
// first character.
std::u16string_view name_of(std::u16string_view entry) {
  const std::size_t equals = entry.find(u'=', 1);
  return entry.substr(0, equals);
}

bool name_less(std::u16string_view a, std::u16string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char16_t x, char16_t y) { return folded(x) < folded(y); });
}

}  // namespace

std::u16string utf16_from_utf8(std::string_view text, std::string_view what) {
  std::u16string out;
  out.reserve(text.size());
  auto invalid = [&] { return CommandLineError(fmt::format("{} is not valid UTF-8 text", what)); };
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t code_point;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code_point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code_point = lead & 0x07;
    } else {
      throw invalid();
    }
    if (text.size() - i < length) throw invalid();
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) throw invalid();
      code_point = (code_point << 6) | (next & 0x3F);
    }
    const bool overlong =
        (length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000);
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    if (overlong || surrogate || code_point > 0x10FFFF) throw invalid();
    append_utf16(out, code_point);
    i += length;
  }
  return out;
}

std::string utf8_from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                           (static_cast<char32_t>(text[i + 1]) - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

void append_quoted_argument(std::u16string& command_line, std::u16string_view argument) {
  if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
    command_line.append(argument);
    return;
  }
  command_line.push_back(u'"');
  std::size_t backslashes = 0;
  for (const char16_t unit : argument) {
    if (unit == u'\\') {
      ++backslashes;
      continue;
    }
    if (unit == u'"') {
      // The backslashes before it, doubled, stand for themselves; one more
      // makes the quote literal.
      command_line.append(2 * backslashes + 1, u'\\');
    } else {
      command_line.append(backslashes, u'\\');
    }
    backslashes = 0;
    command_line.push_back(unit);
  }
  // Doubled before the closing quote, so that it still closes.
  command_line.append(2 * backslashes, u'\\');
  command_line.push_back(u'"');
}

std::u16string command_line(const std::vector<std::string>& argv) {
  if (argv.empty()) throw CommandLineError("no program given");
  std::u16string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string what =
        i == 0 ? std::string("the program name") : fmt::format("argument {}", i);
    if (holds_nul(argv[i])) throw CommandLineError(fmt::format("{} holds a NUL character", what));
    const std::u16string argument = utf16_from_utf8(argv[i], what);
    if (i == 0) {
      if (argument.find(u'"') != std::u16string::npos) {
        throw CommandLineError("the program name holds a quote, which a command line cannot carry");
      }
      const bool quote = argument.empty() || argument.find_first_of(u" \t") != std::u16string::npos;
      if (quote) line.push_back(u'"');
      line.append(argument);
      if (quote) line.push_back(u'"');
    } else {
      line.push_back(u' ');
      append_quoted_argument(line, argument);
    }
  }
  if (line.size() + 1 > kMaxCommandLine) {
    throw CommandLineError(
        fmt::format("the command line would be {} characters long, more than the {} Windows allows",
                    line.size() + 1, kMaxCommandLine));
  }
  return line;
}

bool same_variable_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return folded(static_cast<unsigned char>(x)) == folded(static_cast<unsigned char>(y));
  });
}

std::u16string environment_block(const std::vector<std::string>& entries) {
  std::vector<std::u16string> converted;
  converted.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string what = fmt::format("environment entry {}", i + 1);
    if (entries[i].empty()) throw CommandLineError(fmt::format("{} is empty", what));
    if (holds_nul(entries[i]))
      throw CommandLineError(fmt::format("{} holds a NUL character", what));
    converted.push_back(utf16_from_utf8(entries[i], what));
  }
  std::stable_sort(converted.begin(), converted.end(),
                   [](const std::u16string& a, const std::u16string& b) {
                     return name_less(name_of(a), name_of(b));
                   });
  std::u16string block;
  for (const std::u16string& entry : converted) {
    block.append(entry);
    block.push_back(u'\0');
  }
  if (block.empty()) block.push_back(u'\0');
  block.push_back(u'\0');
  return block;
}

std::vector<std::string> environment_entries(std::u16string_view block) {
  std::vector<std::string> entries;
  while (!block.empty() && block.front() != u'\0') {
    const std::size_t end = std::min(block.find(u'\0'), block.size());
    entries.push_back(utf8_from_utf16(block.substr(0, end)));
    block.remove_prefix(std::min(end + 1, block.size()));
  }
  return entries;
}

}  // namespace proc::windows
