#include "os/regular_file.h"

#include <algorithm>

#include <fmt/format.h>

#include "os/files.h"

namespace os {
namespace {

namespace fs = std::filesystem;

// What a file that is not a regular file is, in words.
const char* kind_of(FileKind kind) {
  switch (kind) {
    case FileKind::kDirectory:
      return "a directory";
    case FileKind::kNamedPipe:
      return "a named pipe";
    case FileKind::kSocket:
      return "a socket";
    case FileKind::kDevice:
      return "a device";
    case FileKind::kRegular:
    case FileKind::kOther:
      break;
  }
  return "not a regular file";
}

// The system's reason, without the path (the caller names the file).
std::string reason(const fs::filesystem_error& e) {
  return e.code().message();
}

}  // namespace

std::string read_regular_file(const fs::path& path, std::size_t max_size) {
  // Opening a named pipe must not wait for a writer. It does not matter for a
  // regular file, which is all that is read here.
  FileDescriptor file;
  try {
    file = open_for_reading(path, Links::kFollow);
  } catch (const fs::filesystem_error& e) {
    throw FileError(fmt::format("cannot open: {}", reason(e)));
  }
  FileStatus status;
  try {
    status = status_of(file, path);
  } catch (const fs::filesystem_error& e) {
    throw FileError(fmt::format("cannot read: {}", reason(e)));
  }
  if (status.kind != FileKind::kRegular) {
    throw FileError(fmt::format("is {}, not a regular file", kind_of(status.kind)));
  }
  if (status.size > max_size) throw FileError(fmt::format("is larger than {} bytes", max_size));
  std::string text;
  text.resize(static_cast<std::size_t>(status.size));
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) {
      if (text.size() > max_size) throw FileError(fmt::format("is larger than {} bytes", max_size));
      text.resize(std::min(max_size + 1, text.size() + 4096));  // the file grew meanwhile
    }
    std::size_t n = 0;
    try {
      n = read_some(file, text.data() + have, text.size() - have, path);
    } catch (const fs::filesystem_error& e) {
      throw FileError(fmt::format("cannot read: {}", reason(e)));
    }
    if (n == 0) break;
    have += n;
  }
  if (have > max_size) throw FileError(fmt::format("is larger than {} bytes", max_size));
  text.resize(have);
  return text;
}

}  // namespace os
