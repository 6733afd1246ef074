#include "os/trusted_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace os {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

[[noreturn]] void throw_errno(const char* what, const fs::path& path, int error = errno) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

struct stat lstat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw_errno("cannot examine", path);
  return st;
}

// The names of `path` below its root, the first one last.
void push_names(std::vector<std::string>& pending, const fs::path& path) {
  std::vector<std::string> names;
  for (const fs::path& name : path.relative_path()) names.push_back(name.string());
  pending.insert(pending.end(), names.rbegin(), names.rend());
}

// `path` without a trailing separator and "." names, for comparing places.
std::string plain(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// One check of a directory and of every directory that the lookup of its
// path passes through, links followed by hand so that each directory a name
// is looked up in is seen.
class Walk {
 public:
  // `file`: the path may end at a file rather than a directory.
  Walk(const fs::path& asked, bool file) : asked_(asked), file_(file) {}

  void run() {
    const fs::path absolute = fs::absolute(asked_);
    std::vector<std::string> pending;
    push_names(pending, absolute);
    fs::path current = absolute.root_path();
    struct stat current_st = lstat_of(current);
    bool current_checked = false;
    bool current_open = false;  // writable by others, with the sticky bit
    int links = 0;
    while (!pending.empty()) {
      const std::string name = std::move(pending.back());
      pending.pop_back();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        // `current` holds no link, so its parent is the one the system finds.
        current = current.parent_path();
        current_st = lstat_of(current);
        current_checked = false;
        continue;
      }
      // A name is looked up in `current`: whoever may change it could put
      // something else there.
      if (!current_checked) {
        current_open = check_on_path(current, current_st);
        current_checked = true;
      }
      const fs::path next = current / name;
      const struct stat next_st = lstat_of(next);
      if (S_ISLNK(next_st.st_mode)) {
        if (++links > kMaxLinks) throw_errno("cannot follow the links of", asked_, ELOOP);
        // In a directory that others may write, the sticky bit keeps the
        // link only from those who do not own it.
        if (current_open) {
          if (const std::optional<std::string> owner = owner_problem(next_st)) {
            refuse(next, "a symbolic link " + *owner + ", in a directory that others may write");
          }
        }
        const fs::path target = fs::read_symlink(next);
        push_names(pending, target);
        if (target.is_absolute()) {
          current = target.root_path();
          current_st = lstat_of(current);
          current_checked = false;
        }
        continue;
      }
      if (!S_ISDIR(next_st.st_mode) && !(file_ && pending.empty())) {
        throw_errno("cannot use as a directory", next, ENOTDIR);
      }
      current = next;
      current_st = next_st;
      current_checked = false;
    }
    check_itself(current, current_st);
  }

 private:
  // Directories on the path: owned by root or the program's user, and
  // writable by nobody else unless the sticky bit protects what they hold.
  // Says whether others may write it.
  bool check_on_path(const fs::path& dir, const struct stat& st) const {
    if (const std::optional<std::string> owner = owner_problem(st)) refuse(dir, *owner);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
    if ((st.st_mode & S_ISVTX) != 0) return true;
    refuse(dir, writable(st) + " without the sticky bit (mode " + mode_text(st) + ")");
  }

  // The directory or file itself: nobody else may change it.
  void check_itself(const fs::path& dir, const struct stat& st) const {
    if (const std::optional<std::string> owner = owner_problem(st)) refuse(dir, *owner, true);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      refuse(dir, writable(st) + " (mode " + mode_text(st) + ")", true);
    }
  }

  std::optional<std::string> owner_problem(const struct stat& st) const {
    if (st.st_uid == 0 || st.st_uid == euid_) return std::nullopt;
    if (euid_ == 0) return fmt::format("owned by uid {}, not by root", st.st_uid);
    return fmt::format("owned by uid {}, not by root or this program's user (uid {})", st.st_uid,
                       euid_);
  }

  static std::string writable(const struct stat& st) {
    return (st.st_mode & S_IWOTH) != 0 ? "writable by others" : "writable by its group";
  }

  static std::string mode_text(const struct stat& st) {
    return fmt::format("{:04o}", st.st_mode & 07777);
  }

  // `where` is the directory that the path leads to when `itself`, else a
  // directory or link on the way.
  [[noreturn]] void refuse(const fs::path& where, const std::string& problem,
                           bool itself = false) const {
    if (plain(where) == plain(fs::absolute(asked_))) throw UntrustedDirectoryError(asked_, problem);
    if (itself) {
      throw UntrustedDirectoryError(asked_,
                                    "it leads to " + where.string() + ", which is " + problem);
    }
    throw UntrustedDirectoryError(asked_, where.string() + " on its path is " + problem);
  }

  const fs::path asked_;
  const bool file_;
  const uid_t euid_ = ::geteuid();
};

}  // namespace

void create_trusted_directory(const fs::path& directory) {
  fs::path prefix;
  for (const fs::path& name : fs::absolute(directory)) {
    prefix /= name;
    if (name.empty() || prefix == prefix.root_path()) continue;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) continue;
    if (errno != ENOENT) throw_errno("cannot examine", prefix);
    // Made less the umask, which can only take rights away, then given its
    // exact mode: an inherited umask decides nothing here.
    if (::mkdir(prefix.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      throw_errno("cannot create the directory", prefix);
    }
    if (::chmod(prefix.c_str(), 0755) != 0) throw_errno("cannot set the mode of", prefix);
  }
  check_trusted_directory(directory);
}

void check_trusted_directory(const fs::path& directory) {
  Walk(directory, false).run();
}

void check_trusted_file(const fs::path& file) {
  Walk(file, true).run();
}

bool runs_as_root() {
  return ::geteuid() == 0;
}

}  // namespace os
