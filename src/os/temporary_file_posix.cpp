#include "os/temporary_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace os {

namespace fs = std::filesystem;

fs::path temporary_directory() {
  std::error_code error;
  fs::path dir = fs::temp_directory_path(error);
  if (error) throw fs::filesystem_error("cannot find the temporary directory", error);
  return dir;
}

NewFile create_temporary_file(std::string_view prefix, std::string_view suffix) {
  // mkostemps picks six random characters (two more come before them) and
  // creates the file with O_EXCL, trying other names while one is taken.
  std::string name = (temporary_directory() / prefix).string();
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char extra[2] = {};
  arc4random_buf(extra, sizeof extra);
  for (const unsigned char byte : extra) name += kChars[byte % (sizeof kChars - 1)];
  name += "XXXXXX";
  name += suffix;
  FileDescriptor file(::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (!file.is_open()) {
    throw fs::filesystem_error("cannot create a temporary file", fs::path(name),
                               std::error_code(errno, std::generic_category()));
  }
  // Created as 0600 less the umask: exactly 0600 whatever the umask.
  if (::fchmod(file.get(), 0600) != 0) {
    const int error = errno;
    ::unlink(name.c_str());
    throw fs::filesystem_error("cannot set the mode of a temporary file", fs::path(name),
                               std::error_code(error, std::generic_category()));
  }
  return {std::move(file), fs::path(name)};
}

}  // namespace os
