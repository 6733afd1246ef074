#pragma once

// New files in the system's temporary directory that only their owner may
// open, and writing text to them the way the system's own tools read text:
// in the system's text encoding, lines ended by carriage return and line
// feed. The Windows installer writes its batch script through this.
//
// Failures throw std::filesystem::filesystem_error naming the file (or the
// temporary directory when no file was made). Functions are thread-safe; one
// object is used by one thread at a time.

#include <filesystem>
#include <string_view>
#include <utility>

#include "os/file_descriptor.h"

namespace os {

// The system's directory for temporary files: GetTempPathW on Windows, the
// directory TMPDIR names (else /tmp) on POSIX systems.
[[nodiscard]] std::filesystem::path temporary_directory();

struct NewFile {
  FileDescriptor file;  // open for reading and writing
  std::filesystem::path path;
};

// Creates a new file in temporary_directory() named `prefix`, eight random
// letters and digits, and `suffix`. Creation is exclusive: a name that is
// taken (by a file, a link or anything else) is never opened, another one is
// tried. Only the file's owner has access: on Windows an explicit, protected
// access list that allows the current user alone (who is made the owner), on
// POSIX systems mode 0600 whatever the umask.
[[nodiscard]] NewFile create_temporary_file(std::string_view prefix, std::string_view suffix);

// A file written as text: UTF-8 in, the system's text encoding out (the ANSI
// code page on Windows, the locale's character set elsewhere), every line
// feed written as carriage return and line feed. A character the encoding has
// no form for is an error, never replaced by a look-alike. Closing (or
// destroying) the writer leaves the file in place.
class TextFileWriter {
 public:
  // Opens a new temporary file (create_temporary_file) as text. When the
  // file was made but cannot be written as text (no converter to the
  // system's encoding), it is removed before the error is thrown.
  [[nodiscard]] static TextFileWriter create_temporary(std::string_view prefix,
                                                       std::string_view suffix);

  TextFileWriter(TextFileWriter&&) noexcept = default;
  TextFileWriter& operator=(TextFileWriter&&) noexcept = default;
  TextFileWriter(const TextFileWriter&) = delete;
  TextFileWriter& operator=(const TextFileWriter&) = delete;
  ~TextFileWriter() = default;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Writes all of `text`. Throws filesystem_error
  // (std::errc::illegal_byte_sequence), naming the character and its offset
  // in `text`, for text that is not UTF-8 or holds a character the system's
  // encoding cannot represent; nothing of `text` is written then.
  void write(std::string_view text);

  // Closes the file and reports what closing may say about written data.
  void close();

 private:
  TextFileWriter(FileDescriptor file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}

  FileDescriptor file_;
  std::filesystem::path path_;
};

}  // namespace os
