#include "os/text_encoding.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>

namespace os {

void adopt_system_locale() {
  std::setlocale(LC_CTYPE, "");
}

bool system_uses_utf8() {
  const char* codeset = nl_langinfo(CODESET);
  std::string_view name = codeset ? codeset : "";
  return name.empty() || name == "UTF-8" || name == "utf8" || name == "ANSI_X3.4-1968";
}

TextConverter::TextConverter(Conversion conversion) {
  const char* system = nl_langinfo(CODESET);
  iconv_t cd = conversion == Conversion::kUtf8ToSystem ? iconv_open(system, "UTF-8")
                                                       : iconv_open("UTF-8", system);
  if (cd != reinterpret_cast<iconv_t>(-1)) state_ = cd;
}

TextConverter::~TextConverter() {
  if (state_ != nullptr) iconv_close(static_cast<iconv_t>(state_));
}

TextConverter::Result TextConverter::convert(std::string_view text, std::string& out) {
  auto cd = static_cast<iconv_t>(state_);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char buffer[4096];
  while (in_left > 0) {
    char* o = buffer;
    std::size_t out_left = sizeof buffer;
    const std::size_t rc = iconv(cd, &in, &in_left, &o, &out_left);
    const int error = errno;
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    if (rc == static_cast<std::size_t>(-1) && error != E2BIG) {
      return {false, text.size() - in_left, error == EILSEQ};
    }
  }
  // Back to the initial state at the end, for encodings that shift.
  char* o = buffer;
  std::size_t out_left = sizeof buffer;
  if (iconv(cd, nullptr, nullptr, &o, &out_left) != static_cast<std::size_t>(-1)) {
    out.append(buffer, static_cast<std::size_t>(o - buffer));
  }
  return {};
}

}  // namespace os
