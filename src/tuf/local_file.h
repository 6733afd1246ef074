#pragma once

// Local files as the update client reads them: an owned file descriptor, and
// small files read whole within a bound on their length. Failures of the file
// system throw std::filesystem::filesystem_error naming the file. Functions
// are thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tuf {

// An open file descriptor (or none, -1), closed when the object goes.
// Movable, not copyable; one thread at a time.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  // Gives up ownership, for a caller that closes the descriptor itself and
  // checks the result.
  [[nodiscard]] int release() noexcept;

 private:
  int fd_;
};

// Opens the regular file `path` for reading, without following a symbolic
// link and without blocking on a FIFO or device. Nothing when there is no
// such file; throws filesystem_error when it cannot be opened or is not a
// regular file.
[[nodiscard]] std::optional<FileDescriptor> open_regular_file(const std::filesystem::path& path);

enum class ReadResult { kOk, kMissing, kTooLong };

// Reads the regular file `path` into `out` when it holds at most
// `max_length` bytes. kMissing when there is no such file; kTooLong, with
// `out` unspecified, when it is longer. Throws filesystem_error when it exists
// but cannot be read or is not a regular file: a symbolic link is not
// followed, and a FIFO or device is refused without blocking.
[[nodiscard]] ReadResult read_file_limited(const std::filesystem::path& path,
                                           std::uint64_t max_length, std::string& out);

}  // namespace tuf
