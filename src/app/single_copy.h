#pragma once

// One copy of the program per base directory, the directory that holds
// config.json and backup.log (the working directory's parent): two copies on
// one configuration would back up the same entries, mail every report twice
// and race each other for updates. The first copy holds an exclusive lock on
// LOCK_FILE for as long as it runs (os/instance_lock.h); the system releases
// it when the process ends, however it ends, and no child process (the
// engine, the update script) inherits it, so an update's new program finds
// it free once the old one has gone.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "os/instance_lock.h"

namespace app {

// The lock file, relative to the working directory, beside CONFIG_FILE.
inline const std::filesystem::path LOCK_FILE = "../morvane.lock";

// Another copy of the program holds the base directory. what() says so in
// English, naming the directory and the other copy's process ID when it is
// known; headline() is the log's German record text.
class AnotherCopyError : public std::runtime_error {
 public:
  AnotherCopyError(const std::filesystem::path& base_dir, std::optional<long> holder);
  [[nodiscard]] const std::string& headline() const noexcept { return headline_; }

 private:
  std::string headline_;
};

// Takes the lock of the base directory for this copy; the program holds the
// result until it ends. Throws AnotherCopyError when another copy holds it,
// and std::filesystem::filesystem_error naming LOCK_FILE when the lock file
// cannot be created, opened or locked (a symbolic link there is refused).
[[nodiscard]] os::InstanceLock hold_base_directory();

}  // namespace app
