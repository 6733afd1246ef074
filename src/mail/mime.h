#pragma once

// Builder for a single-part MIME text message (RFC 2045, RFC 2047, RFC 5322).
//
// Every function here is pure: it works on the values it is given, keeps no
// state and may be called from any thread.
//
// Line ends: the message is built with CRLF line ends, the form SMTP carries
// on the wire. The SMTP client hands the bytes to the server unchanged (it only
// adds the dot-stuffing and the end-of-data marker), so the message has to be
// in wire form already. The body's own line feeds are not touched: they are
// inside the base64 text.

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mail {

// A mail that cannot be built or sent. The message carries context (server,
// reason) and never a password.
class MailError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The subtype of the message's text: Content-Type text/<text_subtype>.
inline constexpr std::string_view text_subtype = "plain";

// The longest encoded word RFC 2047 allows, and the longest line of a header
// field that holds encoded words.
inline constexpr std::size_t kMaxEncodedWord = 75;
inline constexpr std::size_t kMaxEncodedLine = 76;

// The longest line of base64 text in a body (RFC 2045, section 6.8).
inline constexpr std::size_t kMaxBase64Line = 76;

// Header field text for `utf8`. Printable ASCII (space to '~') is returned as
// it is. Anything else is written as RFC 2047 encoded words "=?utf-8?b?...?=",
// each at most kMaxEncodedWord characters and each holding whole UTF-8
// characters only, joined by folding (CRLF and one space) so that no line is
// longer than kMaxEncodedLine. `first_line_used` is the number of characters
// that already stand before the text on the first line (for "Subject: " that is
// 9); the first word is sized to fit beside them. Control characters, line
// breaks included, only ever appear inside encoded words, so the text can never
// end the header field early. Bytes that are not valid UTF-8 are encoded as they
// are, one byte per character.
[[nodiscard]] std::string encode_header_text(std::string_view utf8,
                                             std::size_t first_line_used = 0);

// The base64 form of `data` (RFC 4648, with padding), in lines of at most
// kMaxBase64Line characters, each ended by CRLF. Empty data gives "".
[[nodiscard]] std::string base64_lines(std::string_view data);

// The exact bytes of a single-part text message: the header fields
//   Content-Type: text/plain; charset="utf-8"   (the subtype is text_subtype)
//   MIME-Version: 1.0
//   Content-Transfer-Encoding: base64
//   Subject: <subject, see encode_header_text>
//   From: <from>
// in this order and no others, an empty line, and the base64 form of
// `body_utf8` (its bytes unchanged, line feeds included). All lines end in
// CRLF. `from` is an address and must be printable ASCII; anything else
// (a line break in particular) throws MailError.
[[nodiscard]] std::string build_text_message(std::string_view subject, std::string_view from,
                                             std::string_view body_utf8);

// The same message with two more header fields after From:
//   To: <to>
//   Date: <date>
// `to` must be printable ASCII like `from`; `date` is a date-time as
// rfc5322_date gives it.
[[nodiscard]] std::string build_text_message(std::string_view subject, std::string_view from,
                                             std::string_view to, std::string_view date,
                                             std::string_view body_utf8);

// A moment as the Date header field writes it, in UTC:
// "Mon, 04 Jan 2027 10:05:00 +0000".
[[nodiscard]] std::string rfc5322_date(std::chrono::sys_seconds time);

}  // namespace mail
