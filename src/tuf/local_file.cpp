#include "tuf/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace tuf {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int FileDescriptor::release() noexcept {
  return std::exchange(fd_, -1);
}

std::optional<FileDescriptor> open_regular_file(const fs::path& path) {
  // Not through a symbolic link, and without waiting for a FIFO's writer or
  // a device: whatever is not a regular file is refused after the open.
  FileDescriptor file(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) {
      throw fs::filesystem_error("a symbolic link, not a regular file", path,
                                 std::error_code(errno, std::generic_category()));
    }
    throw_errno("cannot open", path);
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw_errno("cannot read", path);
  if (!S_ISREG(status.st_mode)) {
    throw fs::filesystem_error("not a regular file", path,
                               std::make_error_code(std::errc::invalid_argument));
  }
  return file;
}

ReadResult read_file_limited(const fs::path& path, std::uint64_t max_length, std::string& out) {
  const std::optional<FileDescriptor> file = open_regular_file(path);
  if (!file) return ReadResult::kMissing;
  struct stat status {};
  if (::fstat(file->get(), &status) != 0) throw_errno("cannot read", path);
  if (static_cast<std::uint64_t>(status.st_size) > max_length) return ReadResult::kTooLong;
  out.clear();
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file->get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot read", path);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_length) return ReadResult::kTooLong;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return ReadResult::kOk;
}

}  // namespace tuf
