#include "tuf/archive.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

namespace tuf {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kNameKept = 64;
constexpr std::size_t kReadBlock = 64 * 1024;

struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<struct archive, ReadDeleter>;
using DiskWriter = std::unique_ptr<struct archive, WriteDeleter>;

// A name from the archive as messages show it: control bytes as \xNN.
std::string printable(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string join_path(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

enum class Kind { kFile, kDirectory, kSymlink };

// One unpacking run: the archive, the staging directory it goes to and what
// has been unpacked so far.
class Unpacker {
 public:
  Unpacker(const fs::path& archive, fs::path staging)
      : archive_(archive.string()), staging_(std::move(staging)) {}

  void run() {
    ArchiveReader reader(archive_read_new());
    DiskWriter writer(archive_write_disk_new());
    if (!reader || !writer) throw ArchiveError("out of memory for libarchive");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), archive_.c_str(), kReadBlock) != ARCHIVE_OK) {
      throw ArchiveError(
          fmt::format("cannot read the update archive {}: {}", archive_, error_text(reader.get())));
    }
    // Names become absolute below the staging directory, which has no
    // symbolic link on its path; absolute names in the archive are refused
    // before that (check_name), in place of ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    for (;;) {
      struct archive_entry* entry = nullptr;
      const int rc = archive_read_next_header(reader.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) {
        throw ArchiveError(fmt::format("cannot read the update archive {}: {}", archive_,
                                       error_text(reader.get())));
      }
      unpack_entry(reader.get(), writer.get(), entry);
    }
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
      throw ArchiveError(fmt::format("cannot finish unpacking the update archive {}: {}", archive_,
                                     error_text(writer.get())));
    }
  }

 private:
  static std::string error_text(struct archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? printable(text) : "unknown error";
  }

  [[noreturn]] void refuse(std::string_view name, std::string_view reason) const {
    throw ArchiveError(fmt::format("refusing the entry \"{}\" of the update archive {}: {}",
                                   printable(name), archive_, reason));
  }

  // The components of a name that stays inside the tree.
  std::vector<std::string> check_name(std::string_view entry, std::string_view name,
                                      std::string_view what) const {
    if (!name.empty() && name.front() == '/') refuse(entry, fmt::format("{} is absolute", what));
    std::vector<std::string> parts = split_path(name);
    for (const std::string& part : parts) {
      if (part == "..") refuse(entry, fmt::format("{} holds \"..\"", what));
    }
    return parts;
  }

  // A symbolic link may climb out of its own directory with leading ".."
  // components, never above the top of the tree, and then only descend. A
  // ".." after a name is refused: that name may itself be a link, and ".."
  // from where it points is not ".." from where it stands.
  void check_link_target(std::string_view entry, const std::vector<std::string>& link,
                         std::string_view target) const {
    const std::string shown = fmt::format("\"{}\"", printable(target));
    if (target.empty()) refuse(entry, "it is a symbolic link without a target");
    if (target.front() == '/') {
      refuse(entry, fmt::format("it is a symbolic link to the absolute path {}", shown));
    }
    std::size_t climbs = 0;
    bool descended = false;
    for (const std::string& part : split_path(target)) {
      if (part != "..") {
        descended = true;
      } else if (descended) {
        refuse(entry, fmt::format("it is a symbolic link to {}, with \"..\" after a name", shown));
      } else {
        ++climbs;
      }
    }
    if (climbs > link.size() - 1) {
      refuse(entry, fmt::format("it is a symbolic link to {}, outside the unpacked tree", shown));
    }
  }

  void unpack_entry(struct archive* reader, struct archive* writer, struct archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) {
      throw ArchiveError(
          fmt::format("the update archive {} holds an entry without a readable name", archive_));
    }
    const std::string name = raw_name;
    if (name.empty()) refuse(name, "its name is empty");
    const std::vector<std::string> parts = check_name(name, name, "its name");
    if (parts.empty()) {  // "." or "./": the top of the tree, which exists already
      archive_read_data_skip(reader);
      return;
    }
    const std::string normal = join_path(parts);

    Kind kind = Kind::kFile;
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      const std::string target = join_path(check_name(name, hardlink, "its hard link target"));
      const auto seen = seen_.find(target);
      if (seen == seen_.end() || seen->second != Kind::kFile) {
        refuse(name, fmt::format("it is a hard link to \"{}\", which is not a file unpacked before",
                                 printable(target)));
      }
      archive_entry_set_hardlink(entry, (staging_ / target).c_str());
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
          break;
        case AE_IFDIR:
          kind = Kind::kDirectory;
          break;
        case AE_IFLNK: {
          const char* target = archive_entry_symlink(entry);
          check_link_target(name, parts, target != nullptr ? target : "");
          kind = Kind::kSymlink;
          break;
        }
        case AE_IFIFO:
          refuse(name, "it is a FIFO");
        case AE_IFCHR:
          refuse(name, "it is a character device");
        case AE_IFBLK:
          refuse(name, "it is a block device");
        case AE_IFSOCK:
          refuse(name, "it is a socket");
        default:
          refuse(name, "it is of an unknown type");
      }
    }

    mode_t permissions = archive_entry_perm(entry) & 0777;
    if (kind == Kind::kDirectory) permissions |= 0700;
    archive_entry_set_perm(entry, permissions);
    archive_entry_set_pathname(entry, (staging_ / normal).c_str());

    if (archive_write_header(writer, entry) < ARCHIVE_WARN) fail(name, writer);
    if (archive_entry_size(entry) > 0) {
      for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(reader, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) fail(name, reader);
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
          fail(name, writer);
        }
      }
    }
    if (archive_write_finish_entry(writer) < ARCHIVE_WARN) fail(name, writer);
    seen_[normal] = kind;
  }

  [[noreturn]] void fail(std::string_view name, struct archive* a) const {
    throw ArchiveError(fmt::format("cannot unpack the entry \"{}\" of the update archive {}: {}",
                                   printable(name), archive_, error_text(a)));
  }

  std::string archive_;
  fs::path staging_;
  std::map<std::string, Kind> seen_;
};

// A directory that is removed with its contents unless kept.
class StagingDirectory {
 public:
  explicit StagingDirectory(fs::path path) : path_(std::move(path)) {}
  ~StagingDirectory() {
    if (!kept_) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

}  // namespace

void unpack_tar_gz(const fs::path& archive, const fs::path& destination) {
  fs::path target = destination;
  if (!target.has_filename()) target = target.parent_path();
  const fs::file_status status = fs::symlink_status(target);
  if (fs::exists(status) && (!fs::is_directory(status) || !fs::is_empty(target))) {
    throw fs::filesystem_error("the destination of an unpacked archive must be new or empty",
                               target, std::make_error_code(std::errc::directory_not_empty));
  }
  // Without symbolic links on the staging directory's path, the check for
  // links on the way to each entry sees only what the archive made.
  const fs::path parent = fs::canonical(target.has_parent_path() ? target.parent_path() : ".");
  const fs::path final_path = parent / target.filename();
  std::string pattern =
      (parent / fmt::format(".{}.unpack-XXXXXX", target.filename().string().substr(0, kNameKept)))
          .string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw fs::filesystem_error("cannot create a directory to unpack into", pattern,
                               std::error_code(errno, std::generic_category()));
  }
  StagingDirectory staging{fs::path(pattern)};
  Unpacker(archive, staging.path()).run();

  // mkdtemp made it private; the top of an unpacked tree is as readable as
  // an ordinary directory.
  fs::permissions(staging.path(), static_cast<fs::perms>(0755));
  fs::rename(staging.path(), final_path);
  staging.keep();
}

void remove_path(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) throw fs::filesystem_error("cannot remove", path, error);
}

}  // namespace tuf
