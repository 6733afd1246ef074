#include "app/backup/word_split.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using Words = std::vector<std::string>;

TEST(SplitWordsPosix, FollowsShellQuotingWithoutExpansion) {
  struct Case {
    const char* text;
    Words expected;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"/etc /home", {"/etc", "/home"}},
      {"  /a \t\n /b\r\n", {"/a", "/b"}},
      {R"("/srv/my files" /b)", {"/srv/my files", "/b"}},
      {"'/srv/it''s' x", {"/srv/its", "x"}},
      {R"('a "b" \c')", {R"(a "b" \c)"}},
      {R"("a \"b\" \\ \c \$x")", {R"(a "b" \ \c \$x)"}},
      {R"(my\ file \\x \"q)", {"my file", R"(\x)", R"("q)"}},
      {R"("" '' x"")", {"", "", "x"}},
      {R"(pre"mid"'end')", {"premidend"}},
      {"$HOME ~/x *.txt #not-a-comment", {"$HOME", "~/x", "*.txt", "#not-a-comment"}},
      {"\"line\nbreak\"", {"line\nbreak"}},
      {"a\\\nb", {"a\nb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_words_posix(c.text), c.expected);
  }
}

TEST(SplitWordsPosix, RefusesUnclosedQuotesAndTrailingBackslash) {
  for (const char* text : {R"("/a /b)", "'/a", R"(/a\)", R"("/a\")", R"(x "y" 'z)"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW((void)split_words_posix(text), WordSplitError);
  }
}

TEST(SplitWordsWindows, SplitsAtWhiteSpaceAndKeepsQuotes) {
  EXPECT_EQ(split_words_windows(R"("C:\My Files" D:\x)"),
            (Words{R"("C:\My)", R"(Files")", R"(D:\x)"}));
  EXPECT_EQ(split_words_windows(" \t a\r\n\vb\f "), (Words{"a", "b"}));
  EXPECT_EQ(split_words_windows(R"('' "" a\ b)"), (Words{"''", "\"\"", "a\\", "b"}));
  EXPECT_EQ(split_words_windows(""), Words{});
}

}  // namespace
}  // namespace app
