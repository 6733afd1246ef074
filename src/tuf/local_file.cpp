#include "tuf/local_file.h"

#include <system_error>
#include <utility>

#include "os/files.h"

namespace tuf {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::optional<FileDescriptor> open_regular_file(const fs::path& path) {
  // Not through a symbolic link, and without waiting for a FIFO's writer or
  // a device: whatever is not a regular file is refused after the open.
  FileDescriptor file;
  try {
    file = os::open_for_reading(path, os::Links::kRefuse);
  } catch (const fs::filesystem_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    if (e.code() == std::errc::too_many_symbolic_link_levels) {
      throw fs::filesystem_error("a symbolic link, not a regular file", path, e.code());
    }
    throw;
  }
  if (os::status_of(file, path).kind != os::FileKind::kRegular) {
    throw fs::filesystem_error("not a regular file", path,
                               std::make_error_code(std::errc::invalid_argument));
  }
  return file;
}

ReadResult read_file_limited(const fs::path& path, std::uint64_t max_length, std::string& out) {
  const std::optional<FileDescriptor> file = open_regular_file(path);
  if (!file) return ReadResult::kMissing;
  if (os::status_of(*file, path).size > max_length) return ReadResult::kTooLong;
  out.clear();
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t n = os::read_some(*file, buffer, sizeof buffer, path);
    if (n == 0) break;
    if (out.size() + n > max_length) return ReadResult::kTooLong;
    out.append(buffer, n);
  }
  return ReadResult::kOk;
}

}  // namespace tuf
