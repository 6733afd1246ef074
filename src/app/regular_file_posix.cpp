#include "app/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tuf/local_file.h"

namespace app {
namespace {

// What a file that is not a regular file is, in words.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

}  // namespace

std::string read_regular_file(const std::filesystem::path& path, std::size_t max_size) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer. It does not
  // matter for a regular file, which is all that is read here.
  const tuf::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) throw FileError(fmt::format("cannot open: {}", std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    throw FileError(fmt::format("cannot read: {}", std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    throw FileError(fmt::format("is {}, not a regular file", kind_of(st.st_mode)));
  }
  if (static_cast<unsigned long long>(st.st_size) > max_size) {
    throw FileError(fmt::format("is larger than {} bytes", max_size));
  }
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) {
      if (text.size() > max_size) throw FileError(fmt::format("is larger than {} bytes", max_size));
      text.resize(std::min(max_size + 1, text.size() + 4096));  // the file grew meanwhile
    }
    ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(fmt::format("cannot read: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max_size) throw FileError(fmt::format("is larger than {} bytes", max_size));
  text.resize(have);
  return text;
}

}  // namespace app
