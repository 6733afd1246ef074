#include "tools/morvane-repo/archive_check.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "tools/morvane-repo/files.h"

namespace morvane_repo {

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

// The components of `path` other than empty ones and ".": the entry's place
// in the unpacked tree, as the update client reads it.
std::vector<std::string_view> parts_of(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

bool has_dot_dot(const std::vector<std::string_view>& parts) {
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (const std::string_view part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

enum class LinkTarget { kInside, kOutside, kDotDotAfterName };

// The update client's rule for the target of a symbolic link `depth`
// directories below the top of the tree: leading ".." components that stay
// inside the tree, then names only. A ".." after a name is refused, since
// that name may be a link itself.
LinkTarget classify_link(std::string_view target, std::size_t depth) {
  if (target.empty() || target.front() == '/') return LinkTarget::kOutside;
  std::size_t climbs = 0;
  bool descended = false;
  for (const std::string_view part : parts_of(target)) {
    if (part != "..") {
      descended = true;
    } else if (descended) {
      return LinkTarget::kDotDotAfterName;
    } else {
      ++climbs;
    }
  }
  return climbs > depth ? LinkTarget::kOutside : LinkTarget::kInside;
}

}  // namespace

ArchiveSummary check_release_archive(const std::filesystem::path& path,
                                     std::string_view shown_name) {
  const std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                      &archive_read_free);
  if (!reader) throw PublishError("cannot set up the archive reader");
  archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  const auto fail = [&](const std::string& what) -> PublishError {
    return PublishError(std::string(shown_name) + ": " + what);
  };
  const auto reader_error = [&](std::string_view what) {
    const char* detail = archive_error_string(a);
    std::string message(what);
    if (detail != nullptr) {
      message += ": ";
      message += detail;
    }
    return fail(message);
  };
  if (archive_read_open_filename(a, path.c_str(), kReadBlock) != ARCHIVE_OK) {
    throw reader_error("not a gzip-compressed tar archive");
  }
  ArchiveSummary summary;
  std::set<std::string, std::less<>> files;  // regular files so far, by their place in the tree
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      throw reader_error(summary.entries == 0 ? "not a gzip-compressed tar archive"
                                              : "damaged archive");
    }
    if (summary.entries == 0 && archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
      throw fail("not gzip-compressed");
    }
    ++summary.entries;
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const std::vector<std::string_view> parts = parts_of(name);
    if (name.empty() || name.front() == '/' || has_dot_dot(parts)) {
      throw fail("entry \"" + name + "\" does not stay inside the install tree");
    }
    const std::string normal = joined(parts);
    if (normal == "root.json") summary.has_root_json = true;
    bool is_file = false;
    if (const char* target = archive_entry_hardlink(entry)) {
      const std::string_view link(target);
      const std::vector<std::string_view> link_parts = parts_of(link);
      if (link.empty() || link.front() == '/' || has_dot_dot(link_parts)) {
        throw fail("hard link \"" + name + "\" points outside the install tree");
      }
      // The client links only to a regular file it has unpacked already.
      if (!files.contains(joined(link_parts))) {
        throw fail("hard link \"" + name + "\" does not point to a file earlier in the archive");
      }
      is_file = true;
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
          is_file = true;
          break;
        case AE_IFDIR:
          break;
        case AE_IFLNK: {
          const char* raw_target = archive_entry_symlink(entry);
          const std::size_t depth = parts.empty() ? 0 : parts.size() - 1;
          switch (classify_link(raw_target != nullptr ? raw_target : "", depth)) {
            case LinkTarget::kInside:
              break;
            case LinkTarget::kOutside:
              throw fail("symbolic link \"" + name + "\" points outside the install tree");
            case LinkTarget::kDotDotAfterName:
              throw fail("symbolic link \"" + name +
                         "\" has \"..\" after a name in its target, which the update client "
                         "refuses");
          }
          break;
        }
        default:
          throw fail("entry \"" + name + "\" is neither a file, a directory nor a link");
      }
    }
    if (is_file) {
      files.insert(normal);
    } else {
      files.erase(normal);
    }
    if (archive_read_data_skip(a) != ARCHIVE_OK) throw reader_error("damaged archive");
  }
  if (summary.entries == 0) throw fail("the archive is empty");
  return summary;
}

}  // namespace morvane_repo
