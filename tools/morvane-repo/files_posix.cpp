#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "os/files.h"
#include "tools/morvane-repo/files.h"

namespace morvane_repo {

namespace fs = std::filesystem;

std::optional<unsigned> mode_open_to_others(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return std::nullopt;
  return st.st_mode & 07777;
}

void check_own_file(const os::FileDescriptor& file, const fs::path& path) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    throw PublishError(path.string() +
                       ": cannot examine: " + std::generic_category().message(errno));
  }
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) {
    throw PublishError(fmt::format(
        "{}: owned by another user (uid {}), who could change what morvane-repo signs; check "
        "its content and give it to the user running morvane-repo (uid {}) with chown",
        path.string(), st.st_uid, me));
  }
  if ((st.st_mode & 022) != 0) {
    throw PublishError(fmt::format(
        "{}: writable by other users (mode {:04o}), who could change what morvane-repo signs; "
        "check its content and make it writable by its owner only with chmod go-w",
        path.string(), st.st_mode & 07777));
  }
}

DirectoryLock::DirectoryLock(const fs::path& dir) {
  try {
    fd_ = os::open_for_reading(dir, os::Links::kFollow);
  } catch (const fs::filesystem_error& e) {
    throw PublishError(dir.string() + ": cannot open directory: " + e.code().message());
  }
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      throw PublishError(dir.string() + ": another morvane-repo is working on this repository");
    }
    throw PublishError(dir.string() + ": cannot lock: " + std::generic_category().message(error));
  }
}

}  // namespace morvane_repo
