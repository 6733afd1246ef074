#include "app/update/install_outcome.h"

#include <exception>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "os/atomic_file.h"
#include "os/environment.h"
#include "os/regular_file.h"

namespace app {
namespace {

namespace fs = std::filesystem;

const logging::Logger kAppLog("app");

// A record is a few hundred bytes; anything longer is not one.
constexpr std::size_t kRecordMaxLength = 64 * 1024;

}  // namespace

std::string failed_update_text(const FailedUpdate& failed) {
  nlohmann::ordered_json json;
  json["version"] = failed.version;
  json["failed_at"] =
      std::chrono::duration_cast<std::chrono::seconds>(failed.failed_at.time_since_epoch()).count();
  json["reason"] = failed.reason;
  json["reported"] = failed.reported;
  return json.dump() + "\n";
}

std::optional<FailedUpdate> read_failed_update(const fs::path& path) {
  if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
  try {
    const nlohmann::json json =
        nlohmann::json::parse(os::read_regular_file(path, kRecordMaxLength));
    FailedUpdate failed;
    failed.version = json.at("version").get<std::string>();
    failed.failed_at = std::chrono::system_clock::time_point(
        std::chrono::seconds(json.at("failed_at").get<std::int64_t>()));
    failed.reason = json.at("reason").get<std::string>();
    failed.reported = json.at("reported").get<bool>();
    return failed;
  } catch (const std::exception& e) {
    kAppLog.warning(
        fmt::format("The record of a failed update {} cannot be read and is ignored; remove it if "
                    "it stays so",
                    path.string()),
        logging::describe(e));
    return std::nullopt;
  }
}

void write_failed_update(const fs::path& path, const FailedUpdate& failed) {
  os::write_file_atomically(path, failed_update_text(failed), {0644, os::ModeRule::kExact});
}

std::string record_time_text(std::chrono::system_clock::time_point when) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC",
                     std::chrono::time_point_cast<std::chrono::seconds>(when));
}

InstallerHandshake::InstallerHandshake() {
  const std::optional<std::string> file = os::environment_variable(std::string(kPidFileVariable));
  if (!file || file->empty()) return;
  try {
    pid_file_.emplace(*file);
  } catch (const std::exception& e) {
    kAppLog.warning(
        fmt::format("The update script cannot be told which process the program is ({}); it "
                    "cannot end the program should it not become ready",
                    *file),
        logging::describe(e));
  }
}

void InstallerHandshake::report_ready() {
  const std::optional<std::string> file = os::environment_variable(std::string(kReadyFileVariable));
  if (file && !file->empty()) {
    try {
      os::write_file_atomically(*file, "ready\n", {0644, os::ModeRule::kExact});
    } catch (const std::exception& e) {
      kAppLog.warning(
          fmt::format("The update script cannot be told that the program is ready ({}); it will "
                      "take the new version for one that did not start",
                      *file),
          logging::describe(e));
      return;
    }
  }
  pid_file_.reset();
}

}  // namespace app
