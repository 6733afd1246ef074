// Splitting FILES_TO_BACKUP into the engine's path arguments, both rules. Only
// WordSplitError (POSIX rule, unclosed quote or trailing backslash) is an
// expected failure. Beyond not crashing, the results are checked against what
// the rules promise:
//   - Windows: the words are the runs of non-white-space, in order.
//   - POSIX: quoting every word again and splitting the result gives the same
//     words, and a text without quotes or backslashes splits like the Windows
//     rule over its own separators.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "app/backup/word_split.h"
#include "fuzz/fuzz_target.h"

namespace fuzz {
namespace {

using Words = std::vector<std::string>;

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr std::string_view kPosixSeparators = " \t\r\n";

Words runs_between(std::string_view text, std::string_view separators) {
  Words words;
  std::size_t i = 0;
  while ((i = text.find_first_not_of(separators, i)) != std::string_view::npos) {
    const std::size_t end = std::min(text.find_first_of(separators, i), text.size());
    words.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

// The POSIX-shell form of `words`: each in single quotes, a quote inside
// written as '\''.
std::string quoted(const Words& words) {
  std::string text;
  for (const std::string& word : words) {
    text += '\'';
    for (char c : word) {
      if (c == '\'') {
        text += R"('\'')";
      } else {
        text += c;
      }
    }
    text += "' ";
  }
  return text;
}

void check_posix(std::string_view text) {
  Words words;
  try {
    words = app::split_words_posix(text);
  } catch (const app::WordSplitError&) {
    require(text.find_first_of("'\"\\") != std::string_view::npos,
            "a text without quotes or backslashes was refused");
    return;
  }
  require(app::split_words_posix(quoted(words)) == words,
          "the words, quoted again, split into other words");
  if (text.find_first_of("'\"\\") == std::string_view::npos) {
    require(words == runs_between(text, kPosixSeparators),
            "a text without quotes or backslashes split into other words");
  }
}

void check_windows(std::string_view text) {
  require(app::split_words_windows(text) == runs_between(text, kWhiteSpace),
          "the Windows rule did not split at white space only");
}

}  // namespace

void one_input(std::string_view data) {
  check_posix(data);
  check_windows(data);
}

}  // namespace fuzz
