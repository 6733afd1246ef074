#pragma once

// The update client as the program uses it: is there a newer release of the
// application in the update repository, and if so, download it, verify it,
// unpack it and hand it to an installer. This is the application's update
// policy on top of the TUF client workflow of tuf::Updater.
//
// Releases are the targets "{app_name}-{version}.tar.gz" listed by the
// top-level targets role, versions ordered as release/version.h describes. The
// metadata is refreshed through a tuf::Updater over the metadata cache
// directory (which must hold the trusted "root.json"); archives are kept in
// the target cache directory and unpacked into "<version>" below the
// directory "extracted" beside it — for a target directory
// ".../update_cache/targets", ".../update_cache/extracted/7.1". That
// directory holds only the release being applied: whatever an earlier update
// left there is removed first.
//
// Errors: those of tuf::Updater (tuf::RepositoryError, tuf::DownloadError,
// std::filesystem::filesystem_error), release::ArchiveError for an archive that
// cannot be unpacked, whatever the progress callback or the installer throws,
// and tuf::UsageError for misuse (an unknown pre-release channel, a current
// version that is not a release version, download_and_apply without a
// preceding check that found the update).
//
// One thread uses one UpdateClient. A Fetcher given in the options must
// outlive the client.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "release/archive.h"  // remove_path
#include "release/version.h"
#include "tuf/fetcher.h"
#include "tuf/metadata.h"

namespace tuf {
class Updater;
}  // namespace tuf

namespace app {

// A release newer than the running one.
struct Update {
  std::string version;      // as the target name spells it: "7.1rc1"
  std::string target_path;  // "Morvane-7.1rc1.tar.gz"
  // The target's custom metadata as listed (null when absent); an object
  // that may hold "changes", a list of texts.
  nlohmann::json custom_metadata;
  tuf::TargetFile target;  // length and hashes, as verified metadata lists them
};

// What an installer receives.
struct InstallArgs {
  std::filesystem::path src_dir;  // the unpacked new version
  std::filesystem::path dst_dir;  // the install directory
  bool purge_dst_dir = false;
  std::optional<std::vector<std::string>> exclude_from_purge;
  // Further named values: "log_file_name" first, then the caller's extra
  // values in their order.
  std::vector<std::pair<std::string, std::string>> named_values;
  // Set by the update search: the version being installed and where the
  // installer's script records a failed installation (app/update/
  // install_outcome.h). Empty: the installer makes do without them.
  std::string version;
  std::filesystem::path failure_record;
};

// An installer cannot do its work safely: a directory its script cannot name,
// a script template that cannot be filled. Raised before anything is written.
class InstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Installs the unpacked version. May end the process.
using Installer = std::function<void(const InstallArgs&)>;

struct ApplyOptions {
  // False: ask "Install update <version>? [y/N]" on standard output and read
  // the answer from standard input before downloading; anything but "y" or
  // "yes" ends the call without installing.
  bool skip_confirmation = true;
  // Called with the bytes downloaded and the bytes expected: first with 0,
  // then as bytes arrive, last with the full size (also for a cached file).
  std::function<void(std::uint64_t downloaded, std::uint64_t expected)> progress_hook;
  bool purge_dst_dir = false;
  std::optional<std::vector<std::string>> exclude_from_purge;
  std::string log_file_name = "install.log";
  // Passed to the installer after log_file_name.
  std::vector<std::pair<std::string, std::string>> extra_named_values;
  // Empty: unpack, log where (INFO, logger "tuf"), and return.
  Installer installer;
};

// What an UpdateClient is made of.
struct UpdateClientOptions {
  std::string app_name{};               // releases are "{app_name}-{version}.tar.gz"
  std::filesystem::path install_dir{};  // handed to the installer as dst_dir
  std::string current_version{};        // a release version (release/version.h)
  // Must exist and hold the trusted "root.json"; the caller creates it.
  std::filesystem::path metadata_dir{};
  std::string metadata_base_url{};
  // Must exist; the caller creates it.
  std::filesystem::path target_dir{};
  std::string target_base_url{};
  // True: every check_for_updates refreshes the metadata anew. False: the
  // first check refreshes it, and later checks of the same client reuse what
  // that refresh verified.
  bool refresh_required = false;
  // Fetches through this one when set; otherwise through a Fetcher of the
  // client's own, made with fetcher_options.
  tuf::Fetcher* fetcher = nullptr;
  tuf::FetcherOptions fetcher_options{};
};

class UpdateClient {
 public:
  // Throws tuf::UsageError when the current version is not a release version
  // or the application name is empty.
  explicit UpdateClient(UpdateClientOptions options);
  ~UpdateClient();
  UpdateClient(const UpdateClient&) = delete;
  UpdateClient& operator=(const UpdateClient&) = delete;

  // The newest release above the current version: only final releases when
  // `pre` is empty; with "a", "b" or "rc" also pre-releases of that level or
  // a higher one (a < b < rc). Nothing when there is no newer release.
  [[nodiscard]] std::optional<Update> check_for_updates(
      const std::optional<std::string>& pre = std::nullopt);

  // Downloads (unless a verified copy is cached) and unpacks `update`, which
  // the last check_for_updates of this client returned, then calls the
  // installer. Returns when there is no installer, the installation was
  // declined, or the installer returned.
  void download_and_apply(const Update& update, const ApplyOptions& options);

  // Where download_and_apply unpacks `version`.
  [[nodiscard]] std::filesystem::path extract_dir(const std::string& version) const;

 private:
  UpdateClientOptions options_;
  release::Version current_version_;
  std::unique_ptr<tuf::Fetcher> own_fetcher_;
  tuf::Fetcher* fetcher_;
  std::unique_ptr<tuf::Updater> updater_;
  // The last update found, as verified: download_and_apply takes the length,
  // hashes and version from here, never from the caller's copy.
  std::optional<Update> last_found_;
};

// release::remove_path(path), which removes a file or a directory with
// everything below it, is declared in release/archive.h and part of this
// interface.

}  // namespace app
