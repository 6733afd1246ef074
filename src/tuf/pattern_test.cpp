#include "tuf/pattern.h"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tuf {
namespace {

TEST(PathPattern, MatchesPartByPart) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"*", "file.txt", true},
      {"*", "dir/file.txt", false},  // '*' never crosses '/'
      {"*/*", "dir/file.txt", true},
      {"dir/*", "dir/file.txt", true},
      {"dir/*", "dir/sub/file.txt", false},
      {"dir/*/file.txt", "dir/sub/file.txt", true},
      {"*.tar.gz", "morvane-7.1.tar.gz", true},
      {"*.tar.gz", "morvane-7.1.tar.gz.sig", false},
      {"morvane-*", "morvane-", true},
      {"file?.txt", "file1.txt", true},
      {"file?.txt", "file.txt", false},
      {"file?.txt", "file12.txt", false},
      {"file?.txt", "file\u00e9.txt", true},  // one character, two bytes
      {"file[0-9].txt", "file7.txt", true},
      {"file[0-9].txt", "filex.txt", false},
      {"file[!0-9].txt", "filex.txt", true},
      {"file[!0-9].txt", "file7.txt", false},
      {"file[]x].txt", "file].txt", true},
      {"file[.txt", "file[.txt", true},  // unclosed class: literal
      {"File.txt", "file.txt", false},   // case-sensitive
      {"*a*b*c", "xxaxxbxxbxc", true},
      {"*a*b*c", "xxaxxbxxbx", false},
      {"", "", true},
      {"dir/", "dir/", true},
      {"dir/", "dir", false},
      {"/abs", "abs", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_path_pattern(c.pattern, c.path), c.match)
        << "pattern \"" << c.pattern << "\" path \"" << c.path << "\"";
  }
}

// Python's fnmatch.fnmatchcase, case by case.
TEST(Glob, MatchesLikeFnmatchcase) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*", "", true},
      {"*", "a/b", true},  // one part: '*' takes anything
      {"**", "abc", true},
      {"a*", "a", true},
      {"*a", "ba", true},
      {"*a", "ab", false},
      {"?", "", false},
      {"?", "\u00e9", true},
      {"??", "\u00e9", false},
      {"?", "\U0001F600", true},  // four bytes, one character
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[c-a]", "b", false},  // a reversed range is empty
      {"[c-a]", "c", false},
      {"[!c-a]", "x", true},   // ... and its negation matches any character
      {"[c-ab]", "b", true},   // the rest of the class stays
      {"[a-c-e]", "-", true},  // a '-' after a range is literal
      {"[a-c-e]", "d", false},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[!-a]", "-", false},
      {"[--a]", "0", true},  // '-' to 'a'
      {"[]]", "]", true},
      {"[]-a]", "_", true},  // ']' to 'a'
      {"[!]]", "]", false},
      {"[!]]", "x", true},
      {"[!]", "[!]", true},  // unclosed: literal
      {"[", "[", true},
      {"[a", "a", false},
      {"a]", "a]", true},
      {"[^a]", "^", true},  // '^' is no negation
      {"[^a]", "b", false},
      {"[\\]", "\\", true},  // backslash is literal, in a class too
      {"\\*", "\\x", true},
      {"\\*", "*", false},
      {"[[]", "[", true},
      {"[a&&b]", "&", true},
      // CPython's quirk: a '!' left first by a dropped reversed range negates.
      {"[z-a!]", "x", true},
      {"[z-a!]", "!", true},
      {"[z-a!-#]", "\"", true},
      {"[z-a!-#]", "-", false},
      {"[z-a!-#]", "#", false},
      {"[az-b!]", "!", true},   // not first: a literal
      {"[az-b!]", "x", false},  // no set operations
      {"[\u00e9-\u00ea]", "\u00ea", true},
      {"[\u00e9-\u00ea]", "e", false},
      {"[\xff]", "\xff", true},  // a byte that starts no character stands for itself
      {"?", "\xc3", true},
      {"a?c",
       "a\xc3"
       "c",
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_glob(c.pattern, c.text), c.match)
        << "pattern \"" << c.pattern << "\" text \"" << c.text << "\"";
  }
}

// ---- the reference: fnmatch.fnmatchcase as CPython 3.11 builds it ----------
//
// fnmatch.translate turned into items instead of a regular expression,
// step by step as CPython writes it (the split of a class at its range
// dashes, the removal of reversed ranges), then matched by plain
// backtracking. Deliberately not the matcher's algorithm.

struct RefItem {
  enum Kind { kChar, kAny, kStar, kSet } kind = kChar;
  char32_t c = 0;
  bool negated = false;
  std::u32string literals;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  [[nodiscard]] bool matches(char32_t x) const {
    if (kind == kAny) return true;
    if (kind == kChar) return x == c;
    bool in = literals.find(x) != std::u32string::npos;
    for (const auto& [lo, hi] : ranges) in = in || (lo <= x && x <= hi);
    return in != negated;
  }
};

std::vector<RefItem> ref_translate(const std::u32string& pat) {
  std::vector<RefItem> items;
  const std::size_t n = pat.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = pat[i++];
    if (c == U'*') {
      if (items.empty() || items.back().kind != RefItem::kStar)
        items.push_back(RefItem{RefItem::kStar, 0, false, {}, {}});
    } else if (c == U'?') {
      items.push_back(RefItem{RefItem::kAny, 0, false, {}, {}});
    } else if (c == U'[') {
      std::size_t j = i;
      if (j < n && pat[j] == U'!') ++j;
      if (j < n && pat[j] == U']') ++j;
      while (j < n && pat[j] != U']') ++j;
      if (j >= n) {
        items.push_back(RefItem{RefItem::kChar, U'[', false, {}, {}});
        continue;
      }
      std::vector<std::u32string> chunks;
      const std::u32string stuff = pat.substr(i, j - i);
      if (stuff.find(U'-') == std::u32string::npos) {
        chunks.push_back(stuff);
      } else {
        std::size_t k = pat[i] == U'!' ? i + 2 : i + 1;
        for (;;) {
          std::optional<std::size_t> dash;
          for (std::size_t q = k; q < j; ++q) {
            if (pat[q] == U'-') {
              dash = q;
              break;
            }
          }
          if (!dash) break;
          chunks.push_back(pat.substr(i, *dash - i));
          i = *dash + 1;
          k = *dash + 3;
        }
        const std::u32string chunk = pat.substr(i, j - i);
        if (!chunk.empty()) {
          chunks.push_back(chunk);
        } else {
          chunks.back() += U'-';
        }
        for (std::size_t m = chunks.size() - 1; m > 0; --m) {
          if (chunks[m - 1].back() > chunks[m].front()) {
            chunks[m - 1] = chunks[m - 1].substr(0, chunks[m - 1].size() - 1) + chunks[m].substr(1);
            chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(m));
          }
        }
      }
      i = j + 1;
      // The class text of the regular expression: backslashes and (in the
      // chunks) dashes escaped, chunks joined by range dashes, set
      // operations escaped, then the rules for its first character.
      std::u32string text;
      for (std::size_t m = 0; m < chunks.size(); ++m) {
        if (m > 0) text += U'-';
        for (const char32_t x : chunks[m]) {
          if (x == U'\\' || (x == U'-' && stuff.find(U'-') != std::u32string::npos)) text += U'\\';
          if (x == U'&' || x == U'~' || x == U'|') text += U'\\';
          text += x;
        }
      }
      RefItem set{RefItem::kSet, 0, false, {}, {}};
      std::size_t at = 0;
      if (text.empty()) {  // "(?!)": nothing matches
        items.push_back(set);
        continue;
      }
      if (text == U"!") {  // ".": any character
        items.push_back(RefItem{RefItem::kAny, 0, false, {}, {}});
        continue;
      }
      if (text[0] == U'!') {
        set.negated = true;
        at = 1;
      }
      // As the regular expression parser reads a class: an escaped
      // character is itself, "x-y" a range, a '-' at either end a literal.
      const auto next = [&] {
        const char32_t x = text[at++];
        return x == U'\\' ? text[at++] : x;
      };
      while (at < text.size()) {
        const char32_t lo = next();
        if (at + 1 < text.size() && text[at] == U'-') {
          ++at;
          const char32_t hi = next();
          EXPECT_LE(lo, hi) << "CPython would refuse this class";
          set.ranges.emplace_back(lo, hi);
        } else {
          set.literals += lo;
        }
      }
      items.push_back(set);
    } else {
      items.push_back(RefItem{RefItem::kChar, c, false, {}, {}});
    }
  }
  return items;
}

bool ref_match(const std::vector<RefItem>& items, std::size_t at, const std::u32string& text,
               std::size_t pos) {
  if (at == items.size()) return pos == text.size();
  if (items[at].kind == RefItem::kStar) {
    for (std::size_t p = pos; p <= text.size(); ++p) {
      if (ref_match(items, at + 1, text, p)) return true;
    }
    return false;
  }
  return pos < text.size() && items[at].matches(text[pos]) &&
         ref_match(items, at + 1, text, pos + 1);
}

std::vector<std::u32string> ref_split(const std::u32string& path) {
  std::vector<std::u32string> parts(1);
  for (const char32_t c : path) {
    if (c == U'/') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// python-tuf's rule: as many parts, each matched by fnmatchcase.
bool ref_match_path(const std::u32string& pattern, const std::u32string& path) {
  const auto pattern_parts = ref_split(pattern);
  const auto path_parts = ref_split(path);
  if (pattern_parts.size() != path_parts.size()) return false;
  for (std::size_t i = 0; i < path_parts.size(); ++i) {
    if (!ref_match(ref_translate(pattern_parts[i]), 0, path_parts[i], 0)) return false;
  }
  return true;
}

std::string utf8(const std::u32string& text) {
  std::string out;
  for (const char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// 200,000 random patterns and paths from an alphabet rich in the glob's own
// characters, half of the paths made from their pattern so that many match;
// seeded, so every run checks the same cases.
TEST(Glob, AgreesWithTheReferenceOnRandomCases) {
  const std::u32string alphabet = U"abcz-![]*?/^\\\u00e9\U0001F600";
  std::mt19937 random(20261224);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const auto any_char = [&] { return alphabet[pick(alphabet.size())]; };
  std::size_t matched = 0;
  constexpr int kCases = 200000;
  for (int n = 0; n < kCases; ++n) {
    std::u32string pattern;
    for (std::size_t i = pick(9); i > 0; --i) pattern += any_char();
    std::u32string path;
    if (n % 2 == 0) {
      for (std::size_t i = pick(7); i > 0; --i) path += any_char();
    } else {
      // Stars, question marks and most classes filled in, the rest kept:
      // a near miss or a match.
      for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char32_t c = pattern[i];
        const std::size_t close = c == U'[' ? pattern.find(U']', i + 2) : std::u32string::npos;
        if (c == U'*') {
          for (std::size_t k = pick(3); k > 0; --k) path += any_char();
        } else if (c == U'?') {
          path += any_char();
        } else if (close != std::u32string::npos && pick(4) != 0) {
          path += any_char();
          i = close;
        } else {
          path += c;
        }
      }
    }
    const bool expected = ref_match_path(pattern, path);
    matched += expected ? 1 : 0;
    const std::string p = utf8(pattern), t = utf8(path);
    ASSERT_EQ(match_path_pattern(p, t), expected) << "pattern \"" << p << "\" path \"" << t << "\"";
  }
  // Both answers are common enough for the comparison to mean something.
  EXPECT_GT(matched, kCases / 10);
  EXPECT_LT(matched, kCases * 9 / 10);
}

}  // namespace
}  // namespace tuf
