#pragma once

// Local files as the update client reads them: regular files opened safely,
// and small files read whole within a bound on their length. Failures of the file
// system throw std::filesystem::filesystem_error naming the file. Functions
// are thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "os/file_descriptor.h"

namespace tuf {

using os::FileDescriptor;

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
