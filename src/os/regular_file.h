#pragma once

// Reading a file that the program is configured by: only a regular file (a
// link to one is fine), of bounded size. A named pipe, device or directory in
// its place is refused at once instead of blocking start-up or filling memory.

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace os {

// A file that cannot be read as asked. The message says why in words and
// leaves naming the file to the caller.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole content of `path`. Throws FileError when it cannot be opened or
// read, is not a regular file, or holds more than `max_size` bytes.
[[nodiscard]] std::string read_regular_file(const std::filesystem::path& path,
                                            std::size_t max_size);

}  // namespace os
