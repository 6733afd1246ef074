// The path patterns of delegated targets roles. The input is a pattern and a
// target path separated by the first line feed. Nothing is an expected
// failure. The result is checked against a plain recursive matcher written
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

// The glob rule over one part, read as a recursion on the rest of the
// pattern and the rest of the name. Each pair of positions is decided once and
// remembered, so runs of '*' cost at most pattern × name² steps instead of
// growing exponentially with their number.
class PartMatcher {
 public:
  PartMatcher(std::string_view pattern, std::string_view name)
      : pattern_(pattern),
        name_(name),
        known_((pattern.size() + 1) * (name.size() + 1), kUnknown) {}

  bool matches() { return matches_from(0, 0); }

 private:
  static constexpr signed char kUnknown = -1;

  // Whether pattern_[i..] matches name_[j..].
  bool matches_from(std::size_t i, std::size_t j) {
    signed char& known = known_[i * (name_.size() + 1) + j];
    if (known == kUnknown) known = decide(i, j) ? 1 : 0;
    return known == 1;
  }

  bool decide(std::size_t i, std::size_t j) {
    if (i == pattern_.size()) return j == name_.size();
    const char p = pattern_[i];
    if (p == '*') {
      for (std::size_t k = j; k <= name_.size(); ++k) {
        if (matches_from(i + 1, k)) return true;
      }
      return false;
    }
    if (j == name_.size()) return false;
    if (p == '?') return matches_from(i + 1, j + 1);
    if (p == '[') {
      std::size_t end = 0;
      bool hit = false;
      if (read_class(pattern_, i, name_[j], end, hit)) return hit && matches_from(end, j + 1);
    }
    return p == name_[j] && matches_from(i + 1, j + 1);
  }

  std::string_view pattern_;
  std::string_view name_;
  std::vector<signed char> known_;  // per (i, j): kUnknown, 0 or 1
};

bool part_matches(std::string_view pattern, std::string_view name) {
  return PartMatcher(pattern, name).matches();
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
  // The reference's table grows with pattern × name: 512 bytes keep it small,
  // so that a timeout always means the code under test. The reference
  // compares bytes; the code under test compares UTF-8 code points, which is
  // the same for ASCII.
  bool ascii = true;
  for (char c : data) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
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
  if (ascii && !reversed_range && data.size() <= 512) {
    require(got == reference_match(pattern, path),
            got ? "matches where the glob rule says no" : "no match where the glob rule says yes");
  }
}

}  // namespace fuzz
