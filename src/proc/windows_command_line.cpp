#include "proc/windows_command_line.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "os/utf16.h"

namespace proc::windows {

namespace {

// CreateProcessW's limit for lpCommandLine, its terminating NUL included.
constexpr std::size_t kMaxCommandLine = 32767;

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
  std::optional<std::u16string> converted = os::utf16_from_utf8_if_valid(text);
  if (!converted) throw CommandLineError(fmt::format("{} is not valid UTF-8 text", what));
  return std::move(*converted);
}

std::string utf8_from_utf16(std::u16string_view text) {
  return os::utf8_from_utf16(text, os::Malformed::kReplace);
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
