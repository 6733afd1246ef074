#include "proc/windows_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace proc::windows {
namespace {

using namespace std::string_literals;

// Splits a command line the way CommandLineToArgvW does (the rules of the C
// runtime since 2008): the program name up to the next quote or, unquoted, to
// the first blank or tab, without backslash rules; then arguments separated
// by blanks and tabs, where 2n backslashes before a quote give n and the
// quote toggles quoting, 2n+1 give n and a literal quote, "" inside quotes is
// a literal quote, and other backslashes are themselves.
std::vector<std::u16string> parse(std::u16string_view line) {
  std::vector<std::u16string> argv;
  std::size_t i = 0;
  std::u16string program;
  if (i < line.size() && line[i] == u'"') {
    ++i;
    while (i < line.size() && line[i] != u'"') program.push_back(line[i++]);
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != u' ' && line[i] != u'\t') program.push_back(line[i++]);
  }
  argv.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
    if (i == line.size()) break;
    std::u16string argument;
    bool quoted = false;
    while (i < line.size()) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == u'\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == u'"') {
        argument.append(backslashes / 2, u'\\');
        if (backslashes % 2 == 1) {
          argument.push_back(u'"');
        } else if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          argument.push_back(u'"');
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
        continue;
      }
      argument.append(backslashes, u'\\');
      if (i == line.size()) break;
      if (!quoted && (line[i] == u' ' || line[i] == u'\t')) break;
      argument.push_back(line[i++]);
    }
    argv.push_back(argument);
  }
  return argv;
}

std::string as_utf8(std::u16string_view text) {
  return utf8_from_utf16(text);
}

std::vector<std::u16string> as_utf16(const std::vector<std::string>& argv) {
  std::vector<std::u16string> out;
  for (const std::string& a : argv) out.push_back(utf16_from_utf8(a, "test"));
  return out;
}

TEST(WindowsCommandLine, QuotesEachArgumentByTheWindowsRulesAndRoundTrips) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string expected;
  };
  const Case cases[] = {
      {"bare words stay bare", {"restic", "backup", "--json"}, R"(restic backup --json)"},
      {"program with blank in quotes",
       {R"(C:\Program Files\x.exe)", "a"},
       R"("C:\Program Files\x.exe" a)"},
      {"program backslashes are literal", {R"(.\dir\)", "a"}, R"(.\dir\ a)"},
      {"quoted program keeps a trailing backslash single",
       {R"(C:\my dir\)", "a"},
       R"("C:\my dir\" a)"},
      {"empty program", {"", "a"}, R"("" a)"},
      {"empty arguments", {"p", "", "x", ""}, R"(p "" x "")"},
      {"blank and tab", {"p", "a b", "c\td"}, "p \"a b\" \"c\td\""},
      {"newline and vertical tab are quoted", {"p", "a\nb", "c\vd"}, "p \"a\nb\" \"c\vd\""},
      {"a quote", {"p", R"(say "hi")"}, R"(p "say \"hi\"")"},
      {"backslashes alone stay as they are",
       {"p", R"(C:\dir\file)", R"(a\\b)"},
       R"(p C:\dir\file a\\b)"},
      {"trailing backslash without need to quote", {"p", R"(C:\dir\)"}, R"(p C:\dir\)"},
      {"trailing backslashes doubled before the closing quote",
       {"p", R"(C:\my dir\\)"},
       R"(p "C:\my dir\\\\")"},
      {"backslashes before a quote doubled plus one",
       {"p", R"(a\"b)", R"(a\\"b)"},
       R"(p "a\\\"b" "a\\\\\"b")"},
      {"only a quote", {"p", "\""}, R"(p "\"")"},
      {"only backslashes", {"p", R"(\\)"}, R"(p \\)"},
      {"non-ASCII text", {"p", "Grüße", "日本 語"}, "p Grüße \"日本 語\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string line = command_line(c.argv);
    EXPECT_EQ(as_utf8(line), c.expected);
    EXPECT_EQ(parse(line), as_utf16(c.argv));
  }
}

TEST(WindowsCommandLine, EveryShortArgumentOfTheTrickyCharactersRoundTrips) {
  // Every string of up to four characters from these, as the second
  // argument, between two others that must stay apart from it.
  const std::u16string alphabet = u"a \t\\\"";
  std::vector<std::u16string> arguments{u""};
  for (std::size_t length = 1, first = 0; length <= 4; ++length) {
    const std::size_t last = arguments.size();
    for (std::size_t k = first; k < last; ++k) {
      for (char16_t c : alphabet) arguments.push_back(arguments[k] + c);
    }
    first = last;
  }
  for (const std::u16string& argument : arguments) {
    const std::vector<std::string> argv{"p", "x", as_utf8(argument), "y"};
    SCOPED_TRACE(as_utf8(argument));
    EXPECT_EQ(parse(command_line(argv)), as_utf16(argv));
  }
}

TEST(WindowsCommandLine, RefusesWhatACommandLineCannotCarry) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"no program", {}},
      {"a quote in the program name", {"a\"b.exe"}},
      {"NUL in an argument", {"p", std::string("a\0b", 3)}},
      {"invalid UTF-8", {"p", "\xff"}},
      {"cut UTF-8 sequence", {"p", "\xc3"}},
      {"overlong UTF-8", {"p", "\xe0\x80\xaf"}},
      {"UTF-8 of a surrogate", {"p", "\xed\xa0\x80"}},
      {"longer than Windows allows", {"p", std::string(32765, 'x')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW((void)command_line(c.argv), CommandLineError);
  }
  // The longest that fits: 32766 characters and the terminating NUL.
  EXPECT_EQ(command_line({"p", std::string(32764, 'x')}).size(), 32766u);
}

TEST(WindowsCommandLine, ErrorsNameThePlaceNotTheText) {
  try {
    (void)command_line({"p", "ok", "secret\xff"});
    FAIL() << "no error";
  } catch (const CommandLineError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("argument 2"), std::string::npos) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
}

TEST(WindowsEnvironmentBlock, SortsByNameWithoutRegardToCaseAndEndsWithTwoNuls) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::string> sorted;
  };
  const Case cases[] = {
      {"empty list gives two NULs", {}, {}},
      {"case does not count", {"b=1", "A=2", "c=3"}, {"A=2", "b=1", "c=3"}},
      // Folded to upper case, '_' (after 'Z') sorts after the letters.
      {"underscore after letters", {"A_B=1", "AB=2", "a_a=3"}, {"AB=2", "a_a=3", "A_B=1"}},
      {"prefix first", {"PATHEXT=x", "PATH=y"}, {"PATH=y", "PATHEXT=x"}},
      {"names compared, not the values", {"AB=2", "A=z", "A1=x"}, {"A=z", "A1=x", "AB=2"}},
      {"equal names keep their order", {"x=2", "X=1"}, {"x=2", "X=1"}},
      {"per-drive entries by their leading =",
       {"Z=1", "=C:=C:\\d", "=D:=D:\\"},
       {"=C:=C:\\d", "=D:=D:\\", "Z=1"}},
      {"entry without =", {"B", "A=1"}, {"A=1", "B"}},
      {"value with = and UTF-8", {"S3=k=v", "GRÜSSE=ä"}, {"GRÜSSE=ä", "S3=k=v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string block = environment_block(c.entries);
    ASSERT_GE(block.size(), 2u);
    EXPECT_EQ(block.substr(block.size() - 2), std::u16string(2, u'\0'));
    EXPECT_EQ(environment_entries(block), c.sorted);
    std::u16string expected;
    for (const std::string& entry : c.sorted) expected += utf16_from_utf8(entry, "test") + u'\0';
    if (expected.empty()) expected.push_back(u'\0');
    expected.push_back(u'\0');
    EXPECT_EQ(block, expected);
  }
}

TEST(WindowsEnvironmentBlock, RefusesEntriesItCannotCarry) {
  EXPECT_THROW((void)environment_block({"A=1", ""}), CommandLineError);
  EXPECT_THROW((void)environment_block({std::string("A=1\0B=2", 7)}), CommandLineError);
  EXPECT_THROW((void)environment_block({"A=\xc0\xaf"}), CommandLineError);
}

TEST(WindowsText, ConvertsBetweenUtf8AndUtf16) {
  // One character of each UTF-8 length, a pair of surrogates among them.
  const std::string text = "a\u00e9\u20ac\U0001F600";
  const std::u16string wide = utf16_from_utf8(text, "test");
  EXPECT_EQ(wide, (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(utf8_from_utf16(wide), text);
  // Lone surrogates, which Windows allows in its strings, become U+FFFD.
  EXPECT_EQ(utf8_from_utf16(std::u16string{u'x', 0xD800, u'y', 0xDC00}), "x\uFFFDy\uFFFD");
  EXPECT_EQ(utf8_from_utf16(std::u16string{0xD83D}), "\uFFFD");
  EXPECT_THROW((void)utf16_from_utf8("\xf4\x90\x80\x80", "test"), CommandLineError);  // > U+10FFFF
}

TEST(WindowsEnvironmentBlock, ReadsABlockAsTheSystemGivesIt) {
  const std::u16string block = u"=C:=C:\\\0A=1\0b=x=y\0\0"s;
  EXPECT_EQ(environment_entries(block), (std::vector<std::string>{"=C:=C:\\", "A=1", "b=x=y"}));
  EXPECT_EQ(environment_entries(u"A=1"), (std::vector<std::string>{"A=1"}));
  EXPECT_TRUE(environment_entries(std::u16string(2, u'\0')).empty());
}

TEST(WindowsEnvironmentNames, CompareWithoutRegardToAsciiCase) {
  EXPECT_TRUE(same_variable_name("Path", "PATH"));
  EXPECT_TRUE(same_variable_name("aws_access_key_id", "AWS_ACCESS_KEY_ID"));
  EXPECT_FALSE(same_variable_name("PATH", "PATHEXT"));
  EXPECT_FALSE(same_variable_name("A_", "A-"));
}

}  // namespace
}  // namespace proc::windows
