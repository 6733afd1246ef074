#pragma once

// Text read from files and from the engine comes in the system's default text
// encoding; the program works in UTF-8. On a UTF-8 system (and in the "C"
// locale, which is taken as UTF-8) the text passes unchanged.

#include <stdexcept>
#include <string>
#include <string_view>

namespace app {

// Converts text in the system's encoding to UTF-8. Throws std::runtime_error
// naming the byte offset of the first byte the encoding cannot decode.
// On a UTF-8 system the text is returned as it is; its validity is checked
// where it is decoded further (JSON).
[[nodiscard]] std::string system_text_to_utf8(std::string_view text);

}  // namespace app
