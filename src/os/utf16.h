#pragma once

// UTF-8 and UTF-16 (the form Windows' own functions take text in), converted
// without the system's help so that the one conversion serves the Windows
// halves of every layer and the Windows rules that are tested on every
// platform (command lines, environment blocks). Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace os {

// What a conversion does with text that the source form does not allow:
// refuse it, or put U+FFFD (the replacement character) in its place.
enum class Malformed { kRefuse, kReplace };

// UTF-8 to UTF-16. Not UTF-8 are overlong forms, surrogates, values above
// U+10FFFF, cut sequences and bytes that neither start nor continue one.
// kRefuse throws std::system_error (std::errc::illegal_byte_sequence); with
// kReplace each byte that does not belong to a valid sequence becomes
// U+FFFD.
[[nodiscard]] std::u16string utf16_from_utf8(std::string_view utf8,
                                             Malformed malformed = Malformed::kRefuse);
// As utf16_from_utf8, nullopt where that would throw.
[[nodiscard]] std::optional<std::u16string> utf16_from_utf8_if_valid(std::string_view utf8);

// UTF-16 to UTF-8. Not UTF-16 is a lone surrogate, which Windows allows in
// its names and values and UTF-8 has no form for: kRefuse throws
// std::system_error (std::errc::illegal_byte_sequence), kReplace puts U+FFFD
// in its place.
[[nodiscard]] std::string utf8_from_utf16(std::u16string_view utf16,
                                          Malformed malformed = Malformed::kRefuse);

}  // namespace os
