#pragma once

// Checks that a file is a release archive the update client can unpack: a
// gzip-compressed tar archive whose entries all stay inside the directory it
// is unpacked into. Reading it through also checks the compressed stream's
// integrity. Thread-safe.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane_repo {

struct ArchiveSummary {
  std::size_t entries = 0;
  std::optional<std::string> root_json;     // the bytes of "root.json" at the top of the tree
  std::optional<std::string> version_file;  // those of "version" (release::kVersionFileName)
};

// The largest root.json read from an archive (the update client's limit for root metadata).
inline constexpr std::size_t kMaxShippedRootBytes = 512000;
// The largest version file read from an archive, far above any version.
inline constexpr std::size_t kMaxVersionFileBytes = 64;

// Throws PublishError naming the archive (as `shown_name`) and the first
// offending entry:
// not gzip or not tar, empty, an absolute name, a ".." component, a name
// behind a symbolic link of the archive, a name or link target that Windows
// reads as another place or a device, a symbolic link whose target lies
// outside the tree or has ".." after a name, a hard link to anything but a
// regular file earlier in the archive, or an entry that is neither file,
// directory nor link, or a top-level name the installer keeps its own
// working files under (update_cache, update_and_restart.sh). These are the
// update client's rules on Windows, which hold those on Linux
// (release/archive.h): what passes here, the client unpacks on either. Also
// refused: a file or directory writable by group or others, a root.json
// that is not a plain file of at most kMaxShippedRootBytes, and a version file
// that is not one of at most kMaxVersionFileBytes.
[[nodiscard]] ArchiveSummary check_release_archive(const std::filesystem::path& path,
                                                   std::string_view shown_name);

}  // namespace morvane_repo
