#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "os/files.h"
#include "tools/morvane-repo/files.h"

namespace morvane_repo {

namespace fs = std::filesystem;

std::optional<unsigned> mode_open_to_others(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return std::nullopt;
  return st.st_mode & 07777;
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
