#pragma once

// The update search: asks the update client (app/update/update_client.h) for a
// newer final release and, when there is one, prints its changes, lets the
// client download, verify and unpack it while printing the progress, and
// hands it to the running platform's installer, which ends the process; with
// an InstallMoment (app/update/install_moment.h), only once no backup runs.
//
// The functions keep no state between searches and may be called from any
// thread; each console line goes out with one write. Searches must not run at
// the same time (they share the update cache and the install directory): the
// main sequence runs the start-up search before the scheduler exists, and the
// scheduled searches share one exclusion group. Nothing here catches an
// error: every failure reaches the caller.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app/config/deployment.h"
#include "app/config/identity.h"
#include "app/config/settings.h"
#include "app/update/install_moment.h"
#include "app/update/install_outcome.h"
#include "app/update/update_client.h"
#include "sched/scheduler.h"
#include "tuf/fetcher.h"

namespace app {

// An update that the program cannot show or follow: its custom metadata is of
// the wrong shape, or the download reports an expected size of zero.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Prints the changes that an update's custom metadata lists, on standard
// output:
//
//   changes in this update:
//   \t- <first change>
//   \t- <second change>
//
// Null (absent) or empty custom metadata prints nothing. An object prints the
// heading, then one line per entry of its list "changes", in list order; an
// object without "changes" prints the heading alone. A text entry is written
// as it is (control characters escaped), any other entry as its JSON text.
// Throws UpdateError, before printing anything, when the metadata is neither
// null nor an object, or "changes" is not a list.
void print_changes(const nlohmann::json& custom_metadata);

// The download progress for the update client: a carriage return and the
// percentage with one decimal, "\r25.0%", without a line end, so that
// successive calls overwrite one console line; from 100 % on (more bytes than
// expected give a larger figure) a line end follows. Throws UpdateError,
// before printing anything, when `bytes_expected` is zero.
void progress_hook(std::uint64_t bytes_downloaded, std::uint64_t bytes_expected);

// The total time for the transfers of one search (tuf::FetcherOptions::
// deadline): the search at start-up runs before the first backups and must not
// hold them back long; a scheduled search ends well before the next one is
// due.
inline constexpr std::chrono::seconds kStartupSearchTimeLimit{120};
inline constexpr std::chrono::seconds kScheduledSearchTimeLimit{40 * 60};

// Everything one update search works with.
struct UpdateSearchSettings {
  std::filesystem::path install_dir;
  std::filesystem::path metadata_dir;
  std::filesystem::path target_dir;
  std::filesystem::path trusted_root_src;  // shipped with the program
  std::filesystem::path trusted_root_dst;  // "root.json" in metadata_dir
  std::string metadata_base_url;
  std::string target_base_url;
  std::string app_name = APP_NAME;
  std::string app_version = APP_VERSION;
  // The update server's certificate authorities, the timeouts and the
  // deadline of the search's transfers.
  tuf::FetcherOptions fetcher;
  // Gives the installer when an update has been found: install() in the
  // program, a recording one in tests.
  std::function<Installer()> installer_for;
  // The record of a failed installation (app/update/install_outcome.h);
  // empty: none is read or written.
  std::filesystem::path failure_record;
  // The clock that the record's times and the wait for a quiet moment are
  // compared with; nullptr: the system's.
  sched::TimeSource* time = nullptr;
  // When a release found is installed; nullptr: at once.
  InstallMoment* moment = nullptr;
};

// The settings of a search from the installation layout and the update
// server of the deployment, on the platform `os`, with transfers that end at
// the latest `time_limit` from now. Throws UpdateError when `os` has no update
// endpoints.
[[nodiscard]] UpdateSearchSettings update_search_settings(const Layout& layout,
                                                          const UpdateServerSettings& server,
                                                          Platform os,
                                                          std::chrono::seconds time_limit);

// An update search: reads the update server from the deployment settings
// (load_update_server_settings), then searches as below with the layout of
// layout(), the running platform's installer, transfers bounded by
// `time_limit` and `moment` deciding when to install. Throws DeploymentError
// (for instance when UPDATE_HOST is missing) before anything is created on
// disk.
void search_for_update(std::chrono::seconds time_limit = kScheduledSearchTimeLimit,
                       InstallMoment* moment = nullptr);

// The search itself:
//   1. creates install_dir, metadata_dir and target_dir, in this order, each
//      with its missing parents; the two cache directories for data that only
//      the program's own account and the administrators may change
//      (os::create_trusted_directory), and refused, before anything in them
//      is read or written, when anybody else could change them or a
//      directory on their path;
//   2. when nothing exists at trusted_root_dst, copies trusted_root_src there
//      (content and permission bits; the copy appears whole or not at all)
//      and logs "Trusted root metadata copied to cache." (INFO, "app"); an
//      existing trusted_root_dst is never touched;
//   3. when the record of a failed installation has not been reported yet:
//      ERROR "Update fehlgeschlagen" with the version, the time and the
//      reason as details, and the record marked reported;
//   4. update(settings) for final releases, without confirmation.
// Throws std::filesystem::filesystem_error when a directory or the copy
// cannot be made, os::UntrustedDirectoryError when a cache directory is
// refused ("<dir>: writable by others (mode 0777); the trusted root there
// cannot be trusted"), UpdateError when the shipped root cannot be read, and
// whatever update() throws.
void search_for_update(const UpdateSearchSettings& settings);

// Asks a new update client for a newer release (`pre`: the pre-release
// channel, none for final releases only). When there is one: prints its
// changes (print_changes), takes the installer from settings.installer_for,
// and has the client download and apply it with `skip_confirmation`,
// progress_hook as the progress callback, purge off, no paths kept from
// purging and the log file name "install.log". Returns when nothing was found
// or download and apply came back; an installer ends the process instead.
// A version whose installation failed less than kFailedUpdatePause ago (the
// record in settings.failure_record) is not installed again: INFO "Update auf
// <version> übersprungen: ..." says why and from when on it is tried again.
// With settings.moment, the verified and unpacked release goes to the
// installer only when the moment says so; otherwise the unpacked tree is
// removed and the call returns, the archive kept in the target cache for the
// next search, which verifies it again and prints neither its changes nor
// its progress again while it waits.
// The installer is handed this installation's own staging tree (the unpacked
// version renamed to "installing-<version>-<random>" beside the target
// directory), the version and the record; an installer that fails leaves a
// record of its failure (already reported: the error reaches the caller).
void update(const UpdateSearchSettings& settings, const std::optional<std::string>& pre = {},
            bool skip_confirmation = true);

// The installer of the running platform: linux_install on Linux, otherwise
// windows_install on Windows, otherwise none (an empty function).
[[nodiscard]] Installer install();

}  // namespace app
