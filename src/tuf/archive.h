#pragma once

// Unpacking of update archives (.tar.gz) and removal of unpacked trees.
//
// An archive is unpacked into a fresh directory and only ever inside it:
// entries with absolute names or ".." components, symbolic links whose
// target is absolute or leads out of the tree, hard links to anything but a
// regular file unpacked before, device nodes, FIFOs and sockets are refused.
// File modes are kept (executable bits; set-user-ID, set-group-ID and sticky
// bits are dropped, directories stay owner-writable); owners are not. The
// tree is built under a temporary name beside the destination and renamed
// into place when complete, so a refused or broken archive leaves nothing
// behind. Functions here are safe to call from several threads for
// different destinations.

#include <filesystem>

#include "tuf/errors.h"

namespace tuf {

// An update archive that cannot be unpacked: unreadable, or holding an entry
// that is refused. The message names the archive and the entry.
class ArchiveError : public RepositoryError {
 public:
  using RepositoryError::RepositoryError;
};

// Unpacks the tar archive (gzip-compressed or not) at `archive` into
// `destination`, which must not exist or be an empty directory; its parent
// must exist. Throws ArchiveError for the archive's faults and
// std::filesystem::filesystem_error when the destination is not fresh or the
// file system fails.
void unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& destination);

// Removes a file, a symbolic link (not what it points to) or a whole
// directory tree; nothing happens when `path` does not exist. Throws
// std::filesystem::filesystem_error when something cannot be removed.
void remove_path(const std::filesystem::path& path);

}  // namespace tuf
