#pragma once

// Splitting the FILES_TO_BACKUP text into the engine's path arguments.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// A text that cannot be split: an unclosed quote or a trailing backslash.
class WordSplitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// POSIX shell-style splitting without any expansion. Words are separated by
// runs of blanks, tabs, CRs and LFs. Outside quotes a backslash makes the next
// character literal; between single quotes everything is literal; between
// double quotes a backslash is dropped only before '"' or '\'. Touching pieces
// form one word and "" or '' give an empty word. '#' is an ordinary character.
// Throws WordSplitError for an unclosed quote or a backslash at the very end.
[[nodiscard]] std::vector<std::string> split_words_posix(std::string_view text);

// Windows rule: words are separated by runs of white space; quotes are
// ordinary characters.
[[nodiscard]] std::vector<std::string> split_words_windows(std::string_view text);

}  // namespace app
