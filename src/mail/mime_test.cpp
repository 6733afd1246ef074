#include "mail/mime.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace mail {
namespace {

// Strict RFC 4648 decoding; fails the test on anything that is not base64.
std::string decode_base64(std::string_view text) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  EXPECT_EQ(text.size() % 4, 0u) << text;
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    EXPECT_EQ(padding, 0u) << "data after padding in " << text;
    const std::size_t value = kAlphabet.find(c);
    EXPECT_NE(value, std::string_view::npos) << "not base64: " << c;
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  } else if (count == 2) {
    out += static_cast<char>(bits >> 4);
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80             ? 1
                          : (b & 0xE0) == 0xC0 ? 2
                          : (b & 0xF0) == 0xE0 ? 3
                          : (b & 0xF8) == 0xF0 ? 4
                                               : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  for (std::size_t at; (at = text.find(separator)) != std::string_view::npos;) {
    parts.emplace_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  parts.emplace_back(text);
  return parts;
}

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(BuildTextMessage, ExactBytesForAsciiSubject) {
  EXPECT_EQ(build_text_message("Backupreport srv-01", "backup@example.org", "Hallo\n"),
            "Content-Type: text/plain; charset=\"utf-8\"\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Subject: Backupreport srv-01\r\n"
            "From: backup@example.org\r\n"
            "\r\n"
            "SGFsbG8K\r\n");
}

TEST(BuildTextMessage, NonAsciiSubjectChangesOnlyTheSubjectField) {
  const std::string body = "    Dateien verändert: 3\n    ";
  const std::string plain = build_text_message("Backupreport Buero", "a@example.org", body);
  const std::string encoded = build_text_message("Backupreport Büro", "a@example.org", body);
  EXPECT_EQ(encoded,
            "Content-Type: text/plain; charset=\"utf-8\"\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Subject: =?utf-8?b?QmFja3VwcmVwb3J0IELDvHJv?=\r\n"
            "From: a@example.org\r\n"
            "\r\n" +
                plain.substr(plain.find("\r\n\r\n") + 4));
}

TEST(BuildTextMessage, RefusesSenderThatIsNotPrintableAscii) {
  for (const std::string_view from : {"a@example.org\r\nBcc: b@example.org", "jörg@example.org"}) {
    SCOPED_TRACE(from);
    EXPECT_THROW((void)build_text_message("s", from, "b"), MailError);
  }
}

TEST(EncodeHeaderText, PrintableAsciiStaysAsItIs) {
  for (const std::string_view text :
       {"", "Backupreport srv-01", " ~!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(encode_header_text(text, 9), text);
  }
}

// Each case is encoded as it would be after "Subject: ", then checked against
// the RFC 2047 limits and decoded word by word.
TEST(EncodeHeaderText, EncodedWordsKeepLimitsAndWholeCharacters) {
  constexpr std::size_t kUsed = 9;  // "Subject: "
  const std::string cases[] = {
      "Backupreport Büro",
      "Backupreport " + repeat("Größenänderung ", 8),
      "Backupreport " + repeat("東京サーバー", 10),
      "Backupreport " + repeat("\xF0\x9F\x97\x84", 40),  // 4-byte characters
      "Backupreport a" + repeat("é", 30) + "xyz",
      "Backupreport srv\r\nBcc: someone@example.org",
      "Tab\there",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const std::string header = encode_header_text(text, kUsed);
    const std::vector<std::string> lines = split(header, "\r\n ");
    std::string decoded;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& word = lines[i];
      SCOPED_TRACE(word);
      EXPECT_EQ(word.find_first_of("\r\n"), std::string::npos);
      EXPECT_LE(word.size(), kMaxEncodedWord);
      EXPECT_LE(word.size() + (i == 0 ? kUsed : 1), kMaxEncodedLine);
      ASSERT_EQ(word.rfind("=?utf-8?b?", 0), 0u);
      ASSERT_EQ(word.substr(word.size() - 2), "?=");
      const std::string part = decode_base64(word.substr(10, word.size() - 12));
      EXPECT_TRUE(is_valid_utf8(part)) << "a character is split across words";
      decoded += part;
    }
    EXPECT_EQ(decoded, text);
  }
}

TEST(EncodeHeaderText, StartsOnAFreshLineWhenTheFirstHasNoRoom) {
  const std::string header = encode_header_text("Büro", 70);
  EXPECT_EQ(header, "\r\n =?utf-8?b?QsO8cm8=?=");
}

TEST(Base64Body, LinesAreBoundedAndDecodeToTheBody) {
  const std::string cases[] = {
      "",
      std::string(57, 'a'),  // exactly one full line
      std::string(58, 'b'),
      repeat("    Veränderte Verzeichnisse: 12\n", 12) + "    ",
      std::string("\0\xff\n\r.", 5),
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    const std::string message = build_text_message("s", "a@example.org", body);
    const std::string encoded = message.substr(message.find("\r\n\r\n") + 4);
    if (body.empty()) {
      EXPECT_EQ(encoded, "");
      continue;
    }
    ASSERT_GE(encoded.size(), 2u);
    ASSERT_EQ(encoded.substr(encoded.size() - 2), "\r\n");
    std::string joined;
    for (const std::string& line : split(encoded.substr(0, encoded.size() - 2), "\r\n")) {
      EXPECT_LE(line.size(), kMaxBase64Line);
      EXPECT_FALSE(line.empty());
      joined += line;
    }
    EXPECT_EQ(decode_base64(joined), body);
  }
}

TEST(BuildTextMessage, WithRecipientAndDateAddsThemAfterFrom) {
  const std::string message = build_text_message(
      "Backup fehlgeschlagen A", "backup@example.org", "admin@example.org",
      rfc5322_date(std::chrono::sys_seconds(std::chrono::seconds(1799056800))), "x");
  EXPECT_EQ(message,
            "Content-Type: text/plain; charset=\"utf-8\"\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Subject: Backup fehlgeschlagen A\r\n"
            "From: backup@example.org\r\n"
            "To: admin@example.org\r\n"
            "Date: Mon, 04 Jan 2027 10:00:00 +0000\r\n"
            "\r\n"
            "eA==\r\n");
  EXPECT_THROW((void)build_text_message("s", "a@b", "x@y\r\nBcc: z@w", "d", "b"), MailError);
}

TEST(Rfc5322Date, NamesTheWeekdayAndMonthInUtc) {
  struct Case {
    std::int64_t epoch;
    const char* text;
  };
  const Case cases[] = {{0, "Thu, 01 Jan 1970 00:00:00 +0000"},
                        {951782400, "Tue, 29 Feb 2000 00:00:00 +0000"},
                        {1798761599, "Thu, 31 Dec 2026 23:59:59 +0000"}};
  for (const Case& c : cases) {
    EXPECT_EQ(rfc5322_date(std::chrono::sys_seconds(std::chrono::seconds(c.epoch))), c.text);
  }
}

}  // namespace
}  // namespace mail
