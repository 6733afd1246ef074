#include "app/update/update.h"

#include <exception>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "release/archive.h"

#include "app/update/install_linux.h"
#include "app/update/install_windows.h"
#include "log/log.h"
#include "os/atomic_file.h"
#include "os/regular_file.h"
#include "os/stop_requests.h"
#include "os/trusted_directory.h"
#include "tuf/updater.h"

namespace app {
namespace {

namespace fs = std::filesystem;

const logging::Logger kAppLog("app");

// Seeds the metadata cache with the trusted root shipped with the program.
// The copy appears whole or not at all: a half-written root.json would stay,
// since an existing one is never written again.
void copy_trusted_root(const fs::path& src, const fs::path& dst) {
  std::string bytes;
  try {
    // A larger root would not be accepted by the update client anyway.
    bytes = os::read_regular_file(src, tuf::UpdaterConfig{}.root_max_length);
  } catch (const os::FileError& e) {
    throw UpdateError(fmt::format(
        "the trusted root metadata shipped with the program, \"{}\", cannot be copied: {}",
        src.string(), e.what()));
  }
  const auto mode = static_cast<os::FileMode>(fs::status(src).permissions());
  os::write_file_atomically(dst, bytes, {mode, os::ModeRule::kExact});
}

// Creates a directory of the update cache, for data only the program's own
// account and the administrators may change: whoever else could write it, or
// replace a directory on its path, could plant a root of their own and sign
// the updates the program installs, or swap a verified download before it is
// unpacked. `held` says what lies there.
void make_cache_directory(const fs::path& dir, std::string_view held) {
  try {
    os::create_trusted_directory(dir);
  } catch (const os::UntrustedDirectoryError& e) {
    throw os::UntrustedDirectoryError(e.directory(),
                                      fmt::format("{}; {} cannot be trusted", e.problem(), held));
  }
}

sched::TimePoint now_of(const UpdateSearchSettings& settings) {
  return (settings.time != nullptr ? *settings.time : sched::system_time()).now();
}

// Logs a failed installation that the script recorded, once.
void report_failed_update(const UpdateSearchSettings& settings) {
  if (settings.failure_record.empty()) return;
  std::optional<FailedUpdate> failed = read_failed_update(settings.failure_record);
  if (!failed || failed->reported) return;
  kAppLog.error(
      "Update fehlgeschlagen",
      fmt::format("Die Installation von Version {} am {} ist fehlgeschlagen: {}. Die "
                  "vorige Version läuft weiter; Version {} wird frühestens am {} erneut "
                  "installiert.",
                  failed->version, record_time_text(failed->failed_at), failed->reason,
                  failed->version, record_time_text(failed->failed_at + kFailedUpdatePause)));
  failed->reported = true;
  write_failed_update(settings.failure_record, *failed);
}

// The unpacked version under a name of this installation's own, beside the
// target directory, so that nothing a later update unpacks is removed by this
// installation's clean-up. Trees of earlier installations whose scripts were
// cut off are removed first.
fs::path own_staging_tree(const UpdateSearchSettings& settings, const fs::path& unpacked,
                          const std::string& version) {
  fs::path cache = settings.target_dir;
  if (!cache.has_filename()) cache = cache.parent_path();
  cache = cache.parent_path();
  for (const fs::directory_entry& entry : fs::directory_iterator(cache)) {
    if (entry.path().filename().string().rfind("installing-", 0) == 0) {
      release::remove_path(entry.path());
    }
  }
  std::random_device random;
  const fs::path staging =
      cache / fmt::format("installing-{}-{:08x}{:08x}", version, random(), random());
  fs::rename(unpacked, staging);
  return staging;
}

// Removes the temporary files (".<name>.<random>.tmp") that a process killed
// while writing left in a cache directory: searches never overlap, so none
// of them is being written now.
void remove_stale_temporary_files(const fs::path& dir) {
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 5 && name.front() == '.' && name.ends_with(".tmp") && !entry.is_directory()) {
      kAppLog.debug(fmt::format("Removing the stale temporary file {}", entry.path().string()));
      fs::remove(entry.path());
    }
  }
}

}  // namespace

void print_changes(const nlohmann::json& custom_metadata) {
  if (custom_metadata.is_null()) return;
  if (!custom_metadata.is_object()) {
    throw UpdateError("the update's custom metadata is not a mapping of names to values");
  }
  if (custom_metadata.empty()) return;
  const auto changes = custom_metadata.find("changes");
  if (changes != custom_metadata.end() && !changes->is_array()) {
    throw UpdateError("the update's custom metadata has \"changes\" that is not a list");
  }
  logging::print_line("changes in this update:");
  if (changes == custom_metadata.end()) return;
  for (const nlohmann::json& item : *changes) {
    const std::string text = item.is_string() ? item.get<std::string>() : item.dump();
    // The tab belongs to the line's layout; only the change text is escaped.
    logging::print_raw("\t- " + logging::escape_controls(text) + "\n");
  }
}

void progress_hook(std::uint64_t bytes_downloaded, std::uint64_t bytes_expected) {
  if (bytes_expected == 0) {
    throw UpdateError("the download's expected size is zero, so no progress can be shown");
  }
  const double percent =
      static_cast<double>(bytes_downloaded) / static_cast<double>(bytes_expected) * 100.0;
  std::string text = fmt::format("\r{:.1f}%", percent);
  if (percent >= 100.0) text += '\n';
  logging::print_raw(text);
}

UpdateSearchSettings update_search_settings(const Layout& layout,
                                            const UpdateServerSettings& server, Platform os,
                                            std::chrono::seconds time_limit) {
  const std::optional<UpdateEndpoints> endpoints = update_endpoints(os, server.host);
  if (!endpoints) throw UpdateError("there is no update server for this platform");
  UpdateSearchSettings settings;
  settings.install_dir = as_path(layout.INSTALL_DIR);
  settings.metadata_dir = as_path(layout.METADATA_DIR);
  settings.target_dir = as_path(layout.TARGET_DIR);
  settings.trusted_root_src = as_path(layout.TRUSTED_ROOT_SRC);
  settings.trusted_root_dst = as_path(layout.TRUSTED_ROOT_DST);
  settings.metadata_base_url = endpoints->METADATA_BASE_URL;
  settings.target_base_url = endpoints->TARGET_BASE_URL;
  settings.fetcher.ca_file = server.ca_file;
  settings.fetcher.deadline = std::chrono::steady_clock::now() + time_limit;
  settings.fetcher.deadline_name =
      fmt::format("the update search's time limit of {} seconds", time_limit.count());
  // A stop request (SIGTERM) cancels the search's transfer at once rather
  // than after its time limit.
  settings.fetcher.cancelled = os::stop_requested;
  settings.installer_for = install;
  settings.failure_record = as_path(layout.UPDATE_CACHE_DIR) / kFailedUpdateRecordName;
  return settings;
}

void search_for_update(std::chrono::seconds time_limit, InstallMoment* moment) {
  // The deployment first: without an update server nothing is created on disk.
  const UpdateServerSettings server = load_update_server_settings();
  UpdateSearchSettings settings =
      update_search_settings(layout(), server, running_platform(), time_limit);
  settings.moment = moment;
  search_for_update(settings);
}

void search_for_update(const UpdateSearchSettings& settings) {
  // Made 0755 whatever the umask: root runs what is installed there.
  os::create_trusted_directory(settings.install_dir);
  // Checked before the trusted root in it is seeded or used.
  make_cache_directory(settings.metadata_dir, "the trusted root there");
  make_cache_directory(settings.target_dir, "the updates downloaded there");
  remove_stale_temporary_files(settings.metadata_dir);
  remove_stale_temporary_files(settings.target_dir);
  // A link in place of the file counts as something there, even a broken one.
  if (!fs::exists(fs::symlink_status(settings.trusted_root_dst))) {
    copy_trusted_root(settings.trusted_root_src, settings.trusted_root_dst);
    kAppLog.info("Trusted root metadata copied to cache.");
  }
  report_failed_update(settings);
  update(settings, std::nullopt, true);
}

void update(const UpdateSearchSettings& settings, const std::optional<std::string>& pre,
            bool skip_confirmation) {
  UpdateClient client({.app_name = settings.app_name,
                       .install_dir = settings.install_dir,
                       .current_version = settings.app_version,
                       .metadata_dir = settings.metadata_dir,
                       .metadata_base_url = settings.metadata_base_url,
                       .target_dir = settings.target_dir,
                       .target_base_url = settings.target_base_url,
                       .refresh_required = false,
                       .fetcher_options = settings.fetcher});
  const std::optional<Update> found = client.check_for_updates(pre);
  if (!found) return;
  if (!settings.failure_record.empty()) {
    const std::optional<FailedUpdate> failed = read_failed_update(settings.failure_record);
    const sched::TimePoint retry =
        failed ? failed->failed_at + kFailedUpdatePause : sched::TimePoint();
    if (failed && failed->version == found->version && now_of(settings) < retry) {
      kAppLog.info(fmt::format(
          "Update auf {} übersprungen: die Installation ist am {} fehlgeschlagen ({}); nächster "
          "Versuch ab {}",
          found->version, record_time_text(failed->failed_at), failed->reason,
          record_time_text(retry)));
      return;
    }
  }
  // A release that waits for the backups to end was shown when it was found.
  const bool shown = settings.moment != nullptr && settings.moment->waiting_for(found->version);
  if (!shown) print_changes(found->custom_metadata);
  ApplyOptions options;
  options.skip_confirmation = skip_confirmation;
  // A download that fails after progress was shown ends its line, so that
  // what is printed next starts a line of its own.
  bool line_open = false;
  if (!shown) {
    options.progress_hook = [&line_open](std::uint64_t downloaded, std::uint64_t expected) {
      progress_hook(downloaded, expected);
      line_open = downloaded < expected;
    };
  }
  options.purge_dst_dir = false;
  options.exclude_from_purge = std::nullopt;
  options.log_file_name = "install.log";
  if (Installer installer = settings.installer_for ? settings.installer_for() : Installer()) {
    options.installer = [&settings, installer = std::move(installer),
                         version = found->version](const InstallArgs& given) {
      if (settings.moment != nullptr && !settings.moment->install_now(version, now_of(settings))) {
        // It waits; the next search finds it in the cache.
        release::remove_path(given.src_dir);
        return;
      }
      // From here until the process ends, no run begins; runs may begin
      // again when the installer comes back.
      struct Over {
        InstallMoment* moment;
        ~Over() {
          if (moment != nullptr) moment->installation_over();
        }
      } over{settings.moment};
      InstallArgs args = given;
      args.version = version;
      args.failure_record = settings.failure_record;
      try {
        // The Linux script removes its staging tree when it is done; the
        // Windows batch copies from the unpacked release as it lies.
        if (ON_LINUX) args.src_dir = own_staging_tree(settings, given.src_dir, version);
        installer(args);
      } catch (const std::exception& e) {
        if (!settings.failure_record.empty()) {
          // The error itself reaches the caller, which logs it.
          write_failed_update(settings.failure_record,
                              {version, now_of(settings), e.what(), /*reported=*/true});
        }
        throw;
      }
    };
  }
  try {
    client.download_and_apply(*found, options);
  } catch (...) {
    if (line_open) logging::print_raw("\n");
    throw;
  }
}

Installer install() {
  if (ON_LINUX) return [](const InstallArgs& args) { linux_install(args); };
  if (ON_WINDOWS) return [](const InstallArgs& args) { windows_install(args); };
  return {};
}

}  // namespace app
