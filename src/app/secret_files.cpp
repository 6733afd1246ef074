#include "app/secret_files.h"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "app/config/config.h"
#include "app/config/deployment.h"
#include "app/config/settings.h"
#include "log/log.h"

namespace app {
namespace {

const logging::Logger kAppLog("app");

void warn_if_readable(const std::filesystem::path& file) {
  const std::string readers = other_readers(file);
  if (readers.empty()) return;
  kAppLog.warning(
      fmt::format("Datei mit Passwörtern ist für andere lesbar: {}", file.string()),
      fmt::format("{} can be read by {}; make it readable by its owner only (chmod 600 {})",
                  file.string(), readers, file.string()));
}

void warn_if_writable(const std::filesystem::path& file) {
  const std::string writers = other_writers(file);
  if (writers.empty()) return;
  kAppLog.warning(
      fmt::format("Datei mit Passwörtern ist für andere schreibbar: {}", file.string()),
      fmt::format("{} can be changed by {}, who could then point the backups or the mails "
                  "elsewhere; make it writable by its owner only (chmod 600 {})",
                  file.string(), writers, file.string()));
}

std::string who(bool group, bool others) {
  if (group && others) return "group and others";
  if (group) return "group";
  if (others) return "others";
  return {};
}

}  // namespace

std::string other_writers(const std::filesystem::path& file) {
  using std::filesystem::perms;
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  return who((status.permissions() & perms::group_write) != perms::none,
             (status.permissions() & perms::others_write) != perms::none);
}

std::string other_readers(const std::filesystem::path& file) {
  using std::filesystem::perms;
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  const bool group = (status.permissions() & perms::group_read) != perms::none;
  const bool others = (status.permissions() & perms::others_read) != perms::none;
  if (group && others) return "group and others";
  if (group) return "group";
  if (others) return "others";
  return {};
}

void warn_about_readable_secret_files() {
  if (ON_WINDOWS) return;
  warn_if_readable(CONFIG_FILE);
  warn_if_writable(CONFIG_FILE);
  std::filesystem::path deployment;
  try {
    deployment = deployment_file();
  } catch (const std::exception&) {
    return;  // no executable directory: the update search and the mail say so
  }
  warn_if_readable(deployment);
  warn_if_writable(deployment);
}

}  // namespace app
