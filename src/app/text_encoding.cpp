#include "app/text_encoding.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "log/log.h"

namespace app {

std::string system_text_to_utf8(std::string_view text) {
  if (logging::system_uses_utf8()) return std::string(text);
  iconv_t cd = iconv_open("UTF-8", nl_langinfo(CODESET));
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  std::string out;
  out.resize(text.size() * 4 + 16);
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* o = out.data();
  std::size_t out_left = out.size();
  std::size_t rc = iconv(cd, &in, &in_left, &o, &out_left);
  int error = errno;
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) {
    throw std::runtime_error(
        fmt::format("byte {} cannot be decoded in the system's text encoding ({})",
                    text.size() - in_left, error == EILSEQ ? "invalid" : "incomplete"));
  }
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace app
