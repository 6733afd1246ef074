#pragma once

// File-system primitives of the publisher: atomic replacement of published
// files, owner-only creation of key files, streaming copies that hash what
// they copy, and an exclusive lock on a repository directory. Every failure
// throws PublishError naming the path; nothing here prints. Functions are
// safe to call from several threads on different paths.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "os/files.h"

namespace morvane_repo {

// A command could not be carried out; the message says why, with the file or
// value concerned, and never holds key material.
class PublishError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Replaces `path` by a file holding exactly `bytes`, with exactly `mode`
// whatever the umask: written to a temporary file in the same directory,
// flushed to disk, renamed over `path`, and the directory flushed
// (os::write_file_atomically). Readers see the old or the new file, never a
// part.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           os::FileMode mode = 0644);

// Creates `path` holding `bytes`, readable and writable by the owner only
// (0600). Refuses to replace or follow anything already there (O_EXCL,
// O_NOFOLLOW). The file and its directory are flushed to disk.
void write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Creates the directory `path` if it is missing and sets its permissions to
// `mode` (umask does not apply). An existing non-directory is an error.
void make_directory(const std::filesystem::path& path, os::FileMode mode);

// Creates `path` and those of its parents that are missing, each with
// exactly `mode` (umask does not apply); directories already there are left
// as they are.
void make_directories(const std::filesystem::path& path, os::FileMode mode);

// The whole file; refuses files larger than `limit` bytes.
[[nodiscard]] std::string read_file(const std::filesystem::path& path, std::size_t limit);

// The whole file, as read_file, for a file whose content the publisher acts
// on without a signature to check it by (its settings, its record, a root
// waiting for signatures, private keys): refused unless it is owned by the
// user running the publisher or by root and nobody else may write to it,
// since whoever can change it decides what is signed. The check is made on
// the file opened, so that it cannot be swapped in between.
[[nodiscard]] std::string read_own_file(const std::filesystem::path& path, std::size_t limit);

struct FileDigest {
  std::uint64_t length = 0;
  std::string sha256;  // lower-case hex
  std::string sha512;
};

[[nodiscard]] FileDigest digest_of(std::string_view bytes);

// Copies `source` into a new file `destination` (created 0644, never
// replacing anything) in fixed-size blocks, hashing the bytes on the way, and
// flushes the copy to disk. Memory use does not depend on the file's size.
[[nodiscard]] FileDigest copy_and_digest(const std::filesystem::path& source,
                                         const std::filesystem::path& destination);

// Gives the file `staged` each name in `names` (same directory), replacing
// files of those names atomically: hard links where the file system allows
// them, copies otherwise. `staged` itself is gone afterwards.
void publish_under_names(const std::filesystem::path& staged,
                         const std::vector<std::filesystem::path>& names);

// Moves `from` to `to`, refusing to replace an existing `to`.
void move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// A name in `dir` that nothing uses yet, for a file about to be staged there.
[[nodiscard]] std::filesystem::path staging_name(const std::filesystem::path& dir,
                                                 std::string_view stem);

// The permission bits of the file `path` when its group or others may
// access it; nothing when only its owner may, or it cannot be examined. On
// Windows, where access is a matter of the file's access control list and
// not of these bits, always nothing.
[[nodiscard]] std::optional<unsigned> mode_open_to_others(const std::filesystem::path& path);

// Throws PublishError naming `path`, what is wrong and what to do when the
// open file `file` is owned by another user than the one running the
// publisher and root, or is writable by its group or by others. On Windows,
// where access is a matter of the file's access control list, nothing is
// checked.
void check_own_file(const os::FileDescriptor& file, const std::filesystem::path& path);

// Holds an exclusive lock on a directory for its lifetime, so that two
// publisher runs never work on one repository at once: an advisory lock
// (flock) on POSIX systems; on Windows the directory opened for writing and
// shared with nobody else who writes to it (files in it may still be made
// and read). Fails at once instead of waiting when another process holds
// it. Not copyable.
//
// files_posix.cpp and files_win32.cpp implement this, mode_open_to_others
// and check_own_file.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::filesystem::path& dir);
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  os::FileDescriptor fd_;
};

}  // namespace morvane_repo
