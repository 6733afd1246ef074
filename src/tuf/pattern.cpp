#include "tuf/pattern.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tuf {
namespace {

// Code points of UTF-8 text; a byte that does not start a valid sequence
// stands for itself.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t cp = c;
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      cp = c & 0x07;
    }
    bool ok = i + extra < text.size();
    for (std::size_t k = 1; ok && k <= extra; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      ok = (cont & 0xc0) == 0x80;
      cp = (cp << 6) | (cont & 0x3f);
    }
    if (ok) {
      out.push_back(cp);
      i += extra + 1;
    } else {
      out.push_back(c);
      i += 1;
    }
  }
  return out;
}

struct GlobToken {
  enum Kind { kLiteral, kAny, kStar, kClass } kind = kLiteral;
  char32_t literal = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  [[nodiscard]] bool matches(char32_t c) const {
    switch (kind) {
      case kLiteral:
        return c == literal;
      case kAny:
        return true;
      case kClass: {
        bool in = std::any_of(ranges.begin(), ranges.end(),
                              [c](const auto& r) { return r.first <= c && c <= r.second; });
        return in != negated;
      }
      case kStar:
        break;
    }
    return false;
  }
};

// Python's fnmatch dialect: "[!...]" negates, ']' first in a class is
// literal, "a-z" is a range, a range whose ends are reversed is left out, an
// unclosed '[' is a literal. One quirk kept for the same answers as
// fnmatch.fnmatchcase: CPython drops reversed ranges from the class text it
// builds, and when that leaves a '!' first (as in "[z-a!]" or "[z-a!-#]"),
// the '!' negates the class, and a range it began becomes two literals.
std::vector<GlobToken> tokenize_glob(const std::u32string& pattern) {
  std::vector<GlobToken> tokens;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    GlobToken token;
    char32_t c = pattern[i];
    if (c == U'*') {
      if (!tokens.empty() && tokens.back().kind == GlobToken::kStar) continue;
      token.kind = GlobToken::kStar;
    } else if (c == U'?') {
      token.kind = GlobToken::kAny;
    } else if (c == U'[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == U'!') ++j;
      if (j < pattern.size() && pattern[j] == U']') ++j;
      while (j < pattern.size() && pattern[j] != U']') ++j;
      if (j >= pattern.size()) {
        token.literal = c;
      } else {
        token.kind = GlobToken::kClass;
        std::size_t k = i + 1;
        if (pattern[k] == U'!') {
          token.negated = true;
          ++k;
        }
        // Before anything is kept, only reversed ranges have been seen.
        bool nothing_kept = true;
        while (k < j) {
          const char32_t lo = pattern[k];
          const bool range = k + 2 < j && pattern[k + 1] == U'-';
          if (nothing_kept && !token.negated && lo == U'!' && k > i + 1) {
            token.negated = true;
            if (range) {
              token.ranges.emplace_back(U'-', U'-');
              token.ranges.emplace_back(pattern[k + 2], pattern[k + 2]);
            }
            nothing_kept = false;
            k += range ? 3 : 1;
          } else if (range) {
            const char32_t hi = pattern[k + 2];
            if (lo <= hi) {
              token.ranges.emplace_back(lo, hi);
              nothing_kept = false;
            }
            k += 3;
          } else {
            token.ranges.emplace_back(lo, lo);
            nothing_kept = false;
            k += 1;
          }
        }
        i = j;
      }
    } else {
      token.literal = c;
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

std::vector<std::string_view> split_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

bool match_glob(std::string_view pattern, std::string_view text_bytes) {
  const std::vector<GlobToken> tokens = tokenize_glob(code_points(pattern));
  const std::u32string text = code_points(text_bytes);
  // Greedy matching with backtracking to the last star: linear in practice,
  // O(n*m) at worst, no recursion.
  std::size_t t = 0, s = 0;
  std::size_t star = std::u32string::npos, star_text = 0;
  while (s < text.size()) {
    if (t < tokens.size() && tokens[t].kind == GlobToken::kStar) {
      star = t++;
      star_text = s;
    } else if (t < tokens.size() && tokens[t].matches(text[s])) {
      ++t;
      ++s;
    } else if (star != std::u32string::npos) {
      t = star + 1;
      s = ++star_text;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == GlobToken::kStar) ++t;
  return t == tokens.size();
}

bool match_path_pattern(std::string_view pattern, std::string_view target_path) {
  const auto pattern_parts = split_parts(pattern);
  const auto target_parts = split_parts(target_path);
  if (pattern_parts.size() != target_parts.size()) return false;
  for (std::size_t i = 0; i < pattern_parts.size(); ++i) {
    if (!match_glob(pattern_parts[i], target_parts[i])) return false;
  }
  return true;
}

}  // namespace tuf
