#include "os/utf16.h"

#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace os {
namespace {

bool refused_as_malformed(void (*convert)()) {
  try {
    convert();
  } catch (const std::system_error& e) {
    return e.code() == std::errc::illegal_byte_sequence;
  }
  return false;
}

TEST(Utf16, ConvertsEachLengthOfUtf8BothWays) {
  // One character of each UTF-8 length and the ends of the ranges, a pair of
  // surrogates among them.
  const std::string text = "a\u00e9\u07ff\u0800\u20ac\uffff\U00010000\U0001F600\U0010FFFF";
  const std::u16string wide = utf16_from_utf8(text);
  EXPECT_EQ(wide, (std::u16string{u'a', 0x00E9, 0x07FF, 0x0800, 0x20AC, 0xFFFF, 0xD800, 0xDC00,
                                  0xD83D, 0xDE00, 0xDBFF, 0xDFFF}));
  EXPECT_EQ(utf8_from_utf16(wide), text);
  EXPECT_EQ(utf16_from_utf8_if_valid(text), wide);
  EXPECT_EQ(utf16_from_utf8(""), u"");
  EXPECT_EQ(utf8_from_utf16(u""), "");
  EXPECT_EQ(utf16_from_utf8(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
}

TEST(Utf16, RefusesWhatIsNotUtf8) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"overlong two bytes", "\xc0\xaf"},
      {"overlong three bytes", "\xe0\x80\xaf"},
      {"overlong four bytes", "\xf0\x80\x80\xaf"},
      {"surrogate", "\xed\xa0\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"lead byte F5", "\xf5\x80\x80\x80"},
      {"cut sequence", "ab\xe2\x82"},
      {"lone continuation byte", "\x80"},
      {"lead without continuation", "\xc3x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16_from_utf8_if_valid(c.text), std::nullopt);
    try {
      (void)utf16_from_utf8(c.text);
      ADD_FAILURE() << "converted";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::illegal_byte_sequence);
    }
  }
}

TEST(Utf16, ReplacesEachMalformedUtf8ByteWhenAsked) {
  EXPECT_EQ(utf16_from_utf8("a\xc0\xaf"
                            "b",
                            Malformed::kReplace),
            u"a\uFFFD\uFFFDb");
  EXPECT_EQ(utf16_from_utf8("ab\xe2\x82", Malformed::kReplace), u"ab\uFFFD\uFFFD");
  EXPECT_EQ(utf16_from_utf8("\xc3x\u00e9", Malformed::kReplace), u"\uFFFDx\u00e9");
  EXPECT_EQ(utf16_from_utf8("\u20ac", Malformed::kReplace), u"\u20ac");
}

TEST(Utf16, LoneSurrogatesAreRefusedOrReplaced) {
  const std::u16string lone_high{u'x', 0xD800, u'y'};
  const std::u16string lone_low{u'x', 0xDC00};
  const std::u16string cut_pair{0xD83D};
  const std::u16string reversed_pair{0xDE00, 0xD83D};
  EXPECT_EQ(utf8_from_utf16(lone_high, Malformed::kReplace), "x\uFFFDy");
  EXPECT_EQ(utf8_from_utf16(lone_low, Malformed::kReplace), "x\uFFFD");
  EXPECT_EQ(utf8_from_utf16(cut_pair, Malformed::kReplace), "\uFFFD");
  EXPECT_EQ(utf8_from_utf16(reversed_pair, Malformed::kReplace), "\uFFFD\uFFFD");
  EXPECT_TRUE(refused_as_malformed([] { (void)utf8_from_utf16(std::u16string{u'x', 0xD800}); }));
  EXPECT_TRUE(refused_as_malformed([] { (void)utf8_from_utf16(std::u16string{0xDC00}); }));
}

}  // namespace
}  // namespace os
