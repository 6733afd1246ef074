// The report mail's bytes: mail::build_text_message with a fuzzed subject,
// sender and text. The input is split at its first two NUL bytes into
// subject, sender and text (missing parts are empty); the text, which may hold
// NULs, is also tried as a subject. MailError is expected only for a sender
// that is not printable ASCII. Each message is taken apart again and checked
// against the header's promises: the five fields in order, CRLF line ends and
// no bare CR or LF, encoded words and lines within their limits that decode to
// the subject, and base64 lines that decode to the text.

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "mail/mime.h"

namespace fuzz {
namespace {

constexpr std::string_view kHead =
    "Content-Type: text/plain; charset=\"utf-8\"\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Subject: ";
constexpr std::string_view kWordStart = "=?utf-8?b?";
constexpr std::string_view kWordEnd = "?=";
constexpr std::string_view kFold = "\r\n ";

bool is_printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
  struct Form {
    unsigned char mask, lead;
    std::size_t continuations;
    unsigned smallest;
  };
  constexpr Form kForms[] = {
      {0xE0, 0xC0, 1, 0x80}, {0xF0, 0xE0, 2, 0x800}, {0xF8, 0xF0, 3, 0x10000}};
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const Form* form = std::find_if(std::begin(kForms), std::end(kForms),
                                    [b](const Form& f) { return (b & f.mask) == f.lead; });
    if (form == std::end(kForms) || i + form->continuations >= text.size()) return false;
    unsigned cp = b & static_cast<unsigned char>(~form->mask);
    for (std::size_t k = 1; k <= form->continuations; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    if (cp < form->smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += form->continuations + 1;
  }
  return true;
}

// Padded base64 (RFC 4648) without line breaks; nothing for anything else.
std::optional<std::string> decode_base64(std::string_view text) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const std::string_view group = text.substr(i, 4);
    std::size_t pad = 0;
    if (i + 4 == text.size() && group[3] == '=') pad = group[2] == '=' ? 2 : 1;
    unsigned n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::size_t v = 0;
      if (k < 4 - pad) {
        v = kAlphabet.find(group[k]);
        if (v == std::string_view::npos) return std::nullopt;
      }
      n = n << 6 | static_cast<unsigned>(v);
    }
    for (std::size_t k = 0; k < 3 - pad; ++k) out += static_cast<char>(n >> (16 - 8 * k) & 0xFF);
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + separator.size();
  }
}

void check_line_ends(std::string_view message) {
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\r') require(i + 1 < message.size() && message[i + 1] == '\n', "bare CR");
    if (message[i] == '\n') require(i > 0 && message[i - 1] == '\r', "bare LF");
  }
}

// `value` is the Subject field after "Subject: ", up to its final CRLF.
void check_subject(std::string_view value, std::string_view subject) {
  if (is_printable_ascii(subject)) {
    require(value == subject, "a printable ASCII subject was changed");
    return;
  }
  std::string decoded;
  const std::vector<std::string_view> lines = split(value, kFold);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view word = lines[i];
    const std::size_t used = i == 0 ? std::string_view("Subject: ").size() : 1;
    require(used + word.size() <= mail::kMaxEncodedLine, "a Subject line is too long");
    require(word.size() <= mail::kMaxEncodedWord, "an encoded word is too long");
    require(word.size() > kWordStart.size() + kWordEnd.size() && word.starts_with(kWordStart) &&
                word.ends_with(kWordEnd),
            "a Subject line is not one encoded word");
    const std::optional<std::string> bytes = decode_base64(
        word.substr(kWordStart.size(), word.size() - kWordStart.size() - kWordEnd.size()));
    require(bytes.has_value(), "an encoded word is not base64");
    if (is_utf8(subject)) require(is_utf8(*bytes), "an encoded word splits a UTF-8 character");
    decoded += *bytes;
  }
  require(decoded == subject, "the encoded words do not give the subject");
}

void check_body(std::string_view body, std::string_view text) {
  std::string decoded;
  if (!text.empty()) {
    require(body.ends_with("\r\n"), "the body does not end in CRLF");
    body.remove_suffix(2);
    for (std::string_view line : split(body, "\r\n")) {
      require(!line.empty() && line.size() <= mail::kMaxBase64Line, "a bad base64 line length");
      const std::optional<std::string> bytes = decode_base64(line);
      require(bytes.has_value(), "a body line is not base64");
      decoded += *bytes;
    }
  } else {
    require(body.empty(), "an empty text gave a body");
  }
  require(decoded == text, "the body does not give the text");
}

void check_message(std::string_view subject, std::string_view from, std::string_view text) {
  std::string message;
  try {
    message = mail::build_text_message(subject, from, text);
  } catch (const mail::MailError&) {
    require(!is_printable_ascii(from), "a printable ASCII sender was refused");
    return;
  }
  require(is_printable_ascii(from), "a sender that is not printable ASCII was accepted");
  check_line_ends(message);
  const std::string_view all = message;
  require(all.starts_with(kHead), "the header does not start with the fixed fields");
  const std::size_t header_end = all.find("\r\n\r\n");
  require(header_end != std::string_view::npos, "no empty line after the header");
  const std::string_view header = all.substr(0, header_end + 2);
  const std::string from_field = "\r\nFrom: " + std::string(from) + "\r\n";
  require(header.size() >= kHead.size() + from_field.size() && header.ends_with(from_field),
          "the header does not end with the From field");
  const std::string_view subject_value =
      header.substr(kHead.size(), header.size() - kHead.size() - from_field.size());
  std::string unfolded;
  for (std::string_view part : split(subject_value, kFold)) unfolded += part;
  require(is_printable_ascii(unfolded),
          "the Subject field holds a control character outside a fold");
  check_subject(subject_value, subject);
  check_body(all.substr(header_end + 4), text);
}

}  // namespace

void one_input(std::string_view data) {
  const std::size_t first = std::min(data.find('\0'), data.size());
  const std::string_view subject = data.substr(0, first);
  data.remove_prefix(std::min(first + 1, data.size()));
  const std::size_t second = std::min(data.find('\0'), data.size());
  const std::string_view from = data.substr(0, second);
  data.remove_prefix(std::min(second + 1, data.size()));
  const std::string_view text = data;

  check_message(subject, from, text);
  check_message(text, from, subject);
}

}  // namespace fuzz
