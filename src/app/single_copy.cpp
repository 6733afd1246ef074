#include "app/single_copy.h"

#include <system_error>

#include <fmt/format.h>

#include "app/config/identity.h"
#include "app/config/settings.h"

namespace app {
namespace {

namespace fs = std::filesystem;

std::string held_text(const fs::path& base_dir, std::optional<long> holder) {
  const std::string who = holder ? fmt::format("another copy of {} (process {})", APP_NAME, *holder)
                                 : fmt::format("another copy of {}", APP_NAME);
  return fmt::format(
      "{} is running on the configuration in {} and holds {}; this copy ends. Stop that copy "
      "before starting another, or start this one below a configuration of its own",
      who, base_dir.string(), (base_dir / LOCK_FILE.filename()).string());
}

std::string held_headline(const fs::path& base_dir, std::optional<long> holder) {
  if (holder)
    return fmt::format("{} läuft bereits in {} (PID {})", APP_NAME, base_dir.string(), *holder);
  return fmt::format("{} läuft bereits in {}", APP_NAME, base_dir.string());
}

// The base directory as people know it: absolute, links resolved.
fs::path base_directory() {
  std::error_code error;
  fs::path dir = fs::canonical(LOCK_FILE.parent_path(), error);
  if (error) dir = fs::absolute(LOCK_FILE.parent_path(), error).lexically_normal();
  return dir;
}

}  // namespace

AnotherCopyError::AnotherCopyError(const fs::path& base_dir, std::optional<long> holder)
    : std::runtime_error(held_text(base_dir, holder)), headline_(held_headline(base_dir, holder)) {}

os::InstanceLock hold_base_directory() {
  try {
    return os::InstanceLock(LOCK_FILE);
  } catch (const os::LockHeldError& e) {
    throw AnotherCopyError(base_directory(), e.holder());
  }
}

}  // namespace app
