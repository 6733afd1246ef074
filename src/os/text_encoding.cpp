#include "os/text_encoding.h"

#include <string>

#include <fmt/format.h>

namespace os {

std::string system_text_to_utf8(std::string_view text) {
  if (system_uses_utf8()) return std::string(text);
  TextConverter converter(Conversion::kSystemToUtf8);
  if (!converter.available()) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2);
  const TextConverter::Result result = converter.convert(text, out);
  if (!result.ok) {
    throw std::runtime_error(
        fmt::format("byte {} cannot be decoded in the system's text encoding ({})",
                    result.failed_at, result.invalid ? "invalid" : "incomplete"));
  }
  return out;
}

}  // namespace os
