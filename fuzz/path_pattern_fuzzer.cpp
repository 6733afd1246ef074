// The path patterns of delegated targets roles. The input is a pattern and a
// target path separated by the first line feed. Nothing is an expected
// failure. The result is checked against a plain backtracking matcher written
// from the rule in tuf/pattern.h: both split at '/', the same number of
// parts, each part a shell glob ('*' any run within the part, '?' one
// character, "[...]" classes with ranges, '!' negation and a leading ']'
// taken literally, an unclosed '[' an ordinary character), case-sensitive,
// for ASCII inputs; others are only run.
// A long input also shows whether matching stays fast (libFuzzer's -timeout).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "tuf/pattern.h"

namespace fuzz {
namespace {

std::vector<std::string_view> parts_of(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

// A "[...]" class at pattern[i] ('[' there). Sets `end` past the class and
// `hit` to whether `c` is in it; false when the class has no closing ']',
// which makes the '[' an ordinary character.
bool read_class(std::string_view pattern, std::size_t i, char c, std::size_t& end, bool& hit) {
  std::size_t j = i + 1;
  bool negate = false;
  if (j < pattern.size() && pattern[j] == '!') {
    negate = true;
    ++j;
  }
  bool in = false;
  bool first = true;
  while (j < pattern.size() && (first || pattern[j] != ']')) {
    first = false;
    const char low = pattern[j];
    if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
      const char high = pattern[j + 2];
      if (static_cast<unsigned char>(low) <= static_cast<unsigned char>(c) &&
          static_cast<unsigned char>(c) <= static_cast<unsigned char>(high))
        in = true;
      j += 3;
    } else {
      if (low == c) in = true;
      ++j;
    }
  }
  if (j >= pattern.size()) return false;
  end = j + 1;
  hit = in != negate;
  return true;
}

// Backtracking over the part, with memo-free recursion bounded by the sizes
// the fuzzer hands over.
bool part_matches(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  const char p = pattern[0];
  if (p == '*') {
    for (std::size_t k = 0; k <= name.size(); ++k) {
      if (part_matches(pattern.substr(1), name.substr(k))) return true;
    }
    return false;
  }
  if (name.empty()) return false;
  if (p == '?') return part_matches(pattern.substr(1), name.substr(1));
  if (p == '[') {
    std::size_t end = 0;
    bool hit = false;
    if (read_class(pattern, 0, name[0], end, hit)) {
      return hit && part_matches(pattern.substr(end), name.substr(1));
    }
  }
  return p == name[0] && part_matches(pattern.substr(1), name.substr(1));
}

bool reference_match(std::string_view pattern, std::string_view path) {
  const auto pattern_parts = parts_of(pattern);
  const auto path_parts = parts_of(path);
  if (pattern_parts.size() != path_parts.size()) return false;
  for (std::size_t i = 0; i < pattern_parts.size(); ++i) {
    if (!part_matches(pattern_parts[i], path_parts[i])) return false;
  }
  return true;
}

}  // namespace

void one_input(std::string_view data) {
  const std::size_t split = data.find('\n');
  if (split == std::string_view::npos) return;
  const std::string_view pattern = data.substr(0, split), path = data.substr(split + 1);
  const bool got = tuf::match_path_pattern(pattern, path);
  // The reference backtracks without a memo: keep its inputs to sizes it
  // handles in a blink, so that a timeout always means the code under test.
  // The reference compares bytes; the code under test compares UTF-8 code
  // points, which is the same for ASCII.
  std::size_t stars = 0;
  bool ascii = true;
  for (char c : data) {
    stars += c == '*' ? 1 : 0;
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  // A reversed range ("z-a") is dropped from its class, and a '!' that comes
  // first only then negates the class: a quirk of the fnmatch dialect that the
  // reference leaves out (the unit tests compare with a transcription of
  // fnmatch itself).
  bool reversed_range = false;
  for (std::size_t i = 1; i + 1 < pattern.size(); ++i) {
    if (pattern[i] == '-' &&
        static_cast<unsigned char>(pattern[i - 1]) > static_cast<unsigned char>(pattern[i + 1]))
      reversed_range = true;
  }
  if (ascii && !reversed_range && stars <= 6 && data.size() <= 512) {
    require(got == reference_match(pattern, path),
            got ? "matches where the glob rule says no" : "no match where the glob rule says yes");
  }
}

}  // namespace fuzz
