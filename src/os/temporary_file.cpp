#include "os/temporary_file.h"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "os/files.h"
#include "os/text_encoding.h"

namespace os {
namespace {

namespace fs = std::filesystem;

// Why the UTF-8 text cannot be written from `offset` on, for a message: the
// character there has no form in the system's encoding, or the bytes there
// are not UTF-8 at all.
std::string failure_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) {
    return fmt::format(
        "cannot write the end of the text in the system's text encoding: it is "
        "not valid UTF-8");
  }
  const auto lead = static_cast<unsigned char>(text[offset]);
  const std::size_t length = lead < 0x80    ? 1
                             : lead >= 0xf8 ? 0
                             : lead >= 0xf0 ? 4
                             : lead >= 0xe0 ? 3
                             : lead >= 0xc2 ? 2
                                            : 0;
  bool valid = length > 0 && offset + length <= text.size();
  for (std::size_t i = 1; valid && i < length; ++i) {
    valid = (static_cast<unsigned char>(text[offset + i]) & 0xc0) == 0x80;
  }
  if (!valid) {
    return fmt::format(
        "cannot write the byte 0x{:02x} at offset {} in the system's text encoding: it is not "
        "valid UTF-8",
        lead, offset);
  }
  return fmt::format(
      "cannot write the character \"{}\" at offset {} in the system's text encoding, which has "
      "no form for it",
      text.substr(offset, length), offset);
}

}  // namespace

TextFileWriter TextFileWriter::create_temporary(std::string_view prefix, std::string_view suffix) {
  NewFile created = create_temporary_file(prefix, suffix);
  // Text needs a converter to the system's encoding; without one the file is
  // of no use and goes again.
  if (!TextConverter(Conversion::kUtf8ToSystem).available()) {
    created.file = FileDescriptor();
    remove_file_quietly(created.path);
    throw fs::filesystem_error("cannot write text in the system's encoding: no converter",
                               created.path,
                               std::make_error_code(std::errc::function_not_supported));
  }
  return TextFileWriter(std::move(created.file), std::move(created.path));
}

void TextFileWriter::write(std::string_view text) {
  std::string encoded;
  TextConverter converter(Conversion::kUtf8ToSystem);
  const TextConverter::Result result = converter.convert(text, encoded);
  if (!result.ok) {
    throw fs::filesystem_error(failure_at(text, result.failed_at), path_,
                               std::make_error_code(std::errc::illegal_byte_sequence));
  }
  // The line feeds after the conversion: the system's encodings all write a
  // line feed as the one byte 0x0a, which no multi-byte character holds.
  std::string lines;
  lines.reserve(encoded.size() + encoded.size() / 16);
  for (const char c : encoded) {
    if (c == '\n') lines += '\r';
    lines += c;
  }
  write_all(file_, lines, path_);
}

void TextFileWriter::close() {
  if (file_.is_open()) close_checked(file_, path_);
}

}  // namespace os
