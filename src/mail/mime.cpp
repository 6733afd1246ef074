#include "mail/mime.h"

#include <algorithm>

#include <fmt/format.h>

namespace mail {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::string_view kWordStart = "=?utf-8?b?";
constexpr std::string_view kWordEnd = "?=";
constexpr std::string_view kFold = "\r\n ";

bool is_printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The number of bytes of the UTF-8 character that starts at text[i]: the
// length its lead byte announces when that many continuation bytes follow,
// else 1 (a stray byte is carried on its own).
std::size_t char_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
  }
  if (i + length > text.size()) return 1;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

constexpr std::size_t base64_length(std::size_t bytes) {
  return (bytes + 2) / 3 * 4;
}

void append_base64(std::string_view data, std::string& out) {
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned n = static_cast<unsigned char>(data[i]) << 16 |
                       static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += kBase64Alphabet[n & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return;
  unsigned n = static_cast<unsigned char>(data[i]) << 16;
  if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
  out += kBase64Alphabet[(n >> 18) & 63];
  out += kBase64Alphabet[(n >> 12) & 63];
  out += rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
  out += '=';
}

void append_word(std::string_view bytes, std::string& out) {
  out += kWordStart;
  append_base64(bytes, out);
  out += kWordEnd;
}

}  // namespace

std::string encode_header_text(std::string_view utf8, std::size_t first_line_used) {
  if (is_printable_ascii(utf8)) return std::string(utf8);

  constexpr std::size_t kOverhead = kWordStart.size() + kWordEnd.size();
  // Room for the longest UTF-8 character (4 bytes, 8 base64 characters).
  constexpr std::size_t kSmallestWord = kOverhead + base64_length(4);
  // A continuation line starts with the one space of the fold.
  constexpr std::size_t kFollowingWord = std::min(kMaxEncodedWord, kMaxEncodedLine - 1);

  std::string out;
  std::size_t word_limit = kFollowingWord;
  if (first_line_used + kSmallestWord <= kMaxEncodedLine) {
    word_limit = std::min(kMaxEncodedWord, kMaxEncodedLine - first_line_used);
  } else {
    out += kFold;
  }

  std::size_t start = 0;
  std::size_t end = 0;
  while (end < utf8.size()) {
    const std::size_t next = end + char_length(utf8, end);
    if (end > start && kOverhead + base64_length(next - start) > word_limit) {
      append_word(utf8.substr(start, end - start), out);
      out += kFold;
      word_limit = kFollowingWord;
      start = end;
    }
    end = next;
  }
  append_word(utf8.substr(start), out);
  return out;
}

std::string base64_lines(std::string_view data) {
  // Three bytes give four characters, so whole lines hold 57 bytes each.
  constexpr std::size_t kBytesPerLine = kMaxBase64Line / 4 * 3;
  std::string out;
  out.reserve(base64_length(data.size()) + (data.size() / kBytesPerLine + 1) * 2);
  while (!data.empty()) {
    const std::string_view line = data.substr(0, kBytesPerLine);
    append_base64(line, out);
    out += "\r\n";
    data.remove_prefix(line.size());
  }
  return out;
}

namespace {

// The header fields up to From, ended by CRLF.
std::string leading_fields(std::string_view subject, std::string_view from) {
  if (!is_printable_ascii(from)) {
    throw MailError("the sender address holds characters other than printable ASCII");
  }
  constexpr std::string_view kSubjectField = "Subject: ";
  std::string message;
  message += "Content-Type: text/";
  message += text_subtype;
  message += "; charset=\"utf-8\"\r\n";
  message += "MIME-Version: 1.0\r\n";
  message += "Content-Transfer-Encoding: base64\r\n";
  message += kSubjectField;
  message += encode_header_text(subject, kSubjectField.size());
  message += "\r\n";
  message += "From: ";
  message += from;
  message += "\r\n";
  return message;
}

}  // namespace

std::string build_text_message(std::string_view subject, std::string_view from, std::string_view to,
                               std::string_view date, std::string_view body_utf8) {
  if (!is_printable_ascii(to)) {
    throw MailError("the recipient address holds characters other than printable ASCII");
  }
  if (!is_printable_ascii(date)) throw MailError("the date holds characters other than ASCII");
  std::string message = leading_fields(subject, from);
  message += "To: ";
  message += to;
  message += "\r\nDate: ";
  message += date;
  message += "\r\n\r\n";
  message += base64_lines(body_utf8);
  return message;
}

std::string rfc5322_date(std::chrono::sys_seconds time) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(time - day);
  const long long days = day.time_since_epoch().count();
  const int weekday = static_cast<int>(((days % 7) + 7) % 7);  // 1970-01-01 was a Thursday
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[weekday],
                     static_cast<unsigned>(date.day()),
                     kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

std::string build_text_message(std::string_view subject, std::string_view from,
                               std::string_view body_utf8) {
  std::string message = leading_fields(subject, from);
  message += "\r\n";
  message += base64_lines(body_utf8);
  return message;
}

}  // namespace mail
