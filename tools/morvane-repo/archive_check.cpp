#include "tools/morvane-repo/archive_check.h"

#include <memory>
#include <string>
#include <string_view>

#include <archive.h>
#include <archive_entry.h>

#include "tools/morvane-repo/files.h"

namespace morvane_repo {

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

// Depth of the directory that `path` leads to, counting from the top of the
// tree at `depth`, or -1 once it climbs above the top.
int walk(std::string_view path, int depth) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return -1;
  }
  return depth;
}

bool has_dot_dot(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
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
    if (name.empty() || name.front() == '/' || has_dot_dot(name) || walk(name, 0) < 0) {
      throw fail("entry \"" + name + "\" does not stay inside the install tree");
    }
    if (name == "root.json" || name == "./root.json") summary.has_root_json = true;
    if (const char* target = archive_entry_hardlink(entry)) {
      const std::string_view link(target);
      if (link.empty() || link.front() == '/' || has_dot_dot(link)) {
        throw fail("hard link \"" + name + "\" points outside the install tree");
      }
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
          break;
        case AE_IFLNK: {
          const char* raw_target = archive_entry_symlink(entry);
          const std::string_view link = raw_target != nullptr ? raw_target : "";
          const std::string_view parent = std::string_view(name).substr(
              0, name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/'));
          if (link.empty() || link.front() == '/' || walk(link, walk(parent, 0)) < 0) {
            throw fail("symbolic link \"" + name + "\" points outside the install tree");
          }
          break;
        }
        default:
          throw fail("entry \"" + name + "\" is neither a file, a directory nor a link");
      }
    }
    if (archive_read_data_skip(a) != ARCHIVE_OK) throw reader_error("damaged archive");
  }
  if (summary.entries == 0) throw fail("the archive is empty");
  return summary;
}

}  // namespace morvane_repo
