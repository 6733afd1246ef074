#pragma once

// The pure parts of starting a process on Windows, kept free of the Windows
// headers so that they are built and tested on every platform: the command
// line that CreateProcessW takes in place of an argument vector, the UTF-16
// environment block it takes in place of envp, and the UTF-8/UTF-16
// conversions both need in this layer's terms (os/utf16.h converts).

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace proc::windows {

// Text that cannot be carried into a child: not UTF-8, a NUL inside, or a
// program name the command-line rules cannot express. The message says what
// is wrong in words; it never quotes the text, which may be a secret.
class CommandLineError : public std::invalid_argument {
 public:
  using invalid_argument::invalid_argument;
};

// UTF-8 to UTF-16. Throws CommandLineError on invalid UTF-8 (overlong forms,
// surrogates, values above U+10FFFF, cut sequences); `what` names the text in
// the message ("argument 2", "the environment").
[[nodiscard]] std::u16string utf16_from_utf8(std::string_view text, std::string_view what);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD (Windows does not forbid
// them in names or values, UTF-8 has no form for them).
[[nodiscard]] std::string utf8_from_utf16(std::u16string_view text);

// Appends `argument` to `command_line` quoted so that CommandLineToArgvW and
// the C runtime's start-up code give it back unchanged: left bare when it is
// non-empty and holds no blank, tab, newline, vertical tab or quote; else put
// in quotes, with each quote preceded by a backslash and every run of
// backslashes that precedes a quote, or the closing quote, doubled.
void append_quoted_argument(std::u16string& command_line, std::u16string_view argument);

// The command line for an argument vector in UTF-8: the program (argv[0])
// first, in quotes when it is empty or holds a blank or tab (the program name
// is read up to the next quote, without backslash rules, so a quote in it
// cannot be expressed and is refused), then each argument quoted as above,
// separated by single blanks. Throws CommandLineError for an empty vector,
// an argument that holds NUL or is not UTF-8, a program name with a quote,
// and a command line longer than CreateProcessW accepts (32767 UTF-16 units
// with its terminating NUL).
[[nodiscard]] std::u16string command_line(const std::vector<std::string>& argv);

// Whether two variable names are the same name on Windows: equal when
// compared code unit by code unit after folding a-z to A-Z.
[[nodiscard]] bool same_variable_name(std::string_view a, std::string_view b);

// The environment block for CREATE_UNICODE_ENVIRONMENT from "NAME=value"
// entries in UTF-8: each entry converted to UTF-16 and ended by NUL, sorted
// by name without regard to case (the order Windows keeps its own blocks in
// and which the system's lookups may rely on; equal names keep their order),
// the block ended by one more NUL. An empty list gives two NULs, since the
// block must never be a lone NUL. The name of an entry is what precedes its
// first '=' after the first character, so the hidden per-drive entries
// ("=C:=C:\dir") sort by "=C:". Throws CommandLineError for an entry that
// holds NUL, is empty or is not UTF-8.
[[nodiscard]] std::u16string environment_block(const std::vector<std::string>& entries);

// The "NAME=value" entries of a block as GetEnvironmentStringsW gives it
// (entries ended by NUL, the block by one more NUL), in UTF-8. `block` may
// stop short of its final NUL.
[[nodiscard]] std::vector<std::string> environment_entries(std::u16string_view block);

}  // namespace proc::windows
