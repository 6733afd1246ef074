#include "os/text_encoding.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

namespace os {
namespace {

// Run with the Western European ANSI code page (Wine takes it from an
// English or German locale).
class WindowsTextEncoding : public testing::Test {
 protected:
  void SetUp() override {
    if (::GetACP() != 1252) GTEST_SKIP() << "the ANSI code page is " << ::GetACP() << ", not 1252";
  }
};

TEST_F(WindowsTextEncoding, ConvertsToTheCodePageAndTellsWhatItCannot) {
  struct Case {
    const char* name;
    std::string utf8;
    bool ok;
    std::string converted;  // what is appended, the part before a failure on failure
    std::size_t failed_at;
    bool invalid;
  };
  const Case cases[] = {
      {"ascii", "INFO: backup done\n", true, "INFO: backup done\n", 0, false},
      {"latin",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac",
       true,
       "Gr\xfc\xdf"
       "e \x80",
       0, false},
      {"no form in 1252",
       "ab\xe4\xb8\xad"
       "cd",
       false, "ab", 2, false},
      {"no best fit", "x\xc4\x81", false, "x", 1, false},  // U+0101 is not "a" here
      {"invalid byte", "ok\xff", false, "ok", 2, true},
      {"overlong", "\xc0\xaf", false, "", 0, true},
      {"surrogate", "a\xed\xa0\x80", false, "a", 1, true},
      {"cut short", "abc\xe2\x82", false, "abc", 3, false},
  };
  TextConverter to_system(Conversion::kUtf8ToSystem);
  ASSERT_TRUE(to_system.available());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "<";
    const TextConverter::Result result = to_system.convert(c.utf8, out);
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(out, "<" + c.converted);
    if (!c.ok) {
      EXPECT_EQ(result.failed_at, c.failed_at);
      EXPECT_EQ(result.invalid, c.invalid);
    }
  }
}

TEST_F(WindowsTextEncoding, ReadsTheCodePageAsUtf8) {
  EXPECT_FALSE(system_uses_utf8());
  TextConverter to_utf8(Conversion::kSystemToUtf8);
  ASSERT_TRUE(to_utf8.available());
  std::string out;
  EXPECT_TRUE(to_utf8
                  .convert("Gr\xfc\xdf"
                           "e \x80",
                           out)
                  .ok);
  EXPECT_EQ(out,
            "Gr\xc3\xbc\xc3\x9f"
            "e \xe2\x82\xac");
}

}  // namespace
}  // namespace os
