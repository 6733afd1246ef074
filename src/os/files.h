#pragma once

// The file operations the program asks of the system, over os::FileDescriptor.
// Failures throw std::filesystem::filesystem_error naming the file, with the
// system's error code (std::generic_category, so that callers can compare it
// with std::errc). Functions are thread-safe; one descriptor is used by one
// thread at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "os/file_descriptor.h"

namespace os {

// Permission bits of a new file, POSIX style (0644). On Windows only the
// owner's write bit counts (read-only or not).
using FileMode = unsigned int;

// How a new file's mode is applied: less the process's umask, as the system
// does by default, or exactly as given whatever the umask.
enum class ModeRule { kLessUmask, kExact };

enum class FileKind { kRegular, kDirectory, kNamedPipe, kSocket, kDevice, kOther };

struct FileStatus {
  FileKind kind = FileKind::kOther;
  std::uint64_t size = 0;
};

enum class Links { kFollow, kRefuse };

// Opens `path` for reading. The open does not wait for a named pipe's writer
// or a device (reads may then find nothing); with Links::kRefuse a symbolic
// link fails with std::errc::too_many_symbolic_link_levels.
[[nodiscard]] FileDescriptor open_for_reading(const std::filesystem::path& path, Links links);

// Opens `path` for appending, creating it with `mode` less the umask. The open
// does not wait for a named pipe's reader (it fails with
// std::errc::no_such_device_or_address then); writes afterwards block.
[[nodiscard]] FileDescriptor open_for_appending(const std::filesystem::path& path, FileMode mode);

// Creates `path` for writing; fails when anything is there already, a
// symbolic link included (std::errc::file_exists), so nothing is ever
// replaced or followed.
[[nodiscard]] FileDescriptor create_exclusive(const std::filesystem::path& path, FileMode mode,
                                              ModeRule rule);

// What `file` is and how long.
[[nodiscard]] FileStatus status_of(const FileDescriptor& file, const std::filesystem::path& path);

// What is at `path` (links followed), or nothing when it cannot be examined.
[[nodiscard]] std::optional<FileKind> kind_at(const std::filesystem::path& path) noexcept;

// Reads up to `size` bytes at the current position; 0 at the end.
[[nodiscard]] std::size_t read_some(const FileDescriptor& file, char* buffer, std::size_t size,
                                    const std::filesystem::path& path);

// Reads up to `size` bytes at `offset`, leaving the position alone; 0 at the
// end.
[[nodiscard]] std::size_t read_at(const FileDescriptor& file, char* buffer, std::size_t size,
                                  std::uint64_t offset, const std::filesystem::path& path);

// Writes all of `bytes`, retrying short writes.
void write_all(const FileDescriptor& file, std::string_view bytes,
               const std::filesystem::path& path);

// Flushes the file's data to the disk.
void sync(const FileDescriptor& file, const std::filesystem::path& path);

// Closes `file` now and reports the error that closing may carry for
// written data.
void close_checked(FileDescriptor& file, const std::filesystem::path& path);

// Flushes the directory, so that renames and new names in it survive a
// crash. File systems that cannot flush a directory are taken as done.
void sync_directory(const std::filesystem::path& directory);

// Renames `from` to `to` in one step, replacing a file at `to`.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames the directory `from` to `to`, which must be absent or an empty
// directory, replaced then; anything else at `to` stays and the rename fails
// (std::errc::directory_not_empty for a directory with contents).
void rename_directory(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates a new directory in `parent` named `prefix` and a random suffix,
// open only to its owner (0700), and gives its path.
[[nodiscard]] std::filesystem::path make_private_directory(const std::filesystem::path& parent,
                                                           std::string_view prefix);

// Removes the file `path`, ignoring any failure: for clean-up paths.
void remove_file_quietly(const std::filesystem::path& path) noexcept;

}  // namespace os
