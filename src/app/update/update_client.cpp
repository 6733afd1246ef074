#include "app/update/update_client.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>

#include "log/log.h"
#include "os/trusted_directory.h"
#include "tuf/errors.h"
#include "tuf/updater.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using release::Version;
using tuf::UsageError;

const logging::Logger kLog("tuf");

Version parse_current_version(const std::string& text) {
  try {
    return Version::parse(text);
  } catch (const std::invalid_argument& e) {
    throw UsageError(
        fmt::format("the current version \"{}\" is not a release version: {}", text, e.what()));
  }
}

// The lowest pre-release kind a channel admits; empty: final releases only.
std::optional<Version::PreKind> lowest_admitted(const std::optional<std::string>& pre) {
  if (!pre) return std::nullopt;
  if (*pre == "a") return Version::PreKind::kAlpha;
  if (*pre == "b") return Version::PreKind::kBeta;
  if (*pre == "rc") return Version::PreKind::kReleaseCandidate;
  throw UsageError(fmt::format("unknown pre-release channel \"{}\" (a, b or rc)", *pre));
}

bool admitted(const Version& version, const std::optional<Version::PreKind>& lowest) {
  if (!version.is_prerelease()) return true;
  return lowest && version.pre()->kind >= *lowest;
}

bool confirmed(const std::string& version) {
  logging::print_raw(fmt::format("Install update {}? [y/N] ", version));
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return answer == "y" || answer == "yes";
}

// The directory that holds the unpacked releases: "extracted" beside the
// target directory.
fs::path extract_root(fs::path target_dir) {
  if (!target_dir.has_filename()) target_dir = target_dir.parent_path();
  return target_dir.parent_path() / "extracted";
}

// A place as the file system compares it, for telling whether one lies
// below another.
fs::path comparable(const fs::path& path) {
  return fs::weakly_canonical(fs::absolute(path)).lexically_normal();
}

bool is_at_or_below(const fs::path& path, const fs::path& top) {
  const fs::path rel = path.lexically_relative(top);
  return !rel.empty() && *rel.begin() != "..";
}

// Refuses an unpacked release that the installer would copy through a
// symbolic link of the install directory (a deployment.json linked to
// /etc/morvane, say) or over the update cache: what it replaced there would
// not be the program's files. The archive's names were checked as it was
// unpacked (release::EntryRules); this is about where they land.
void check_landing(const fs::path& unpacked, const fs::path& install_dir,
                   const std::vector<fs::path>& cache_dirs, const std::string& archive) {
  const fs::path install = comparable(install_dir);
  std::vector<fs::path> caches;
  for (const fs::path& dir : cache_dirs) caches.push_back(comparable(dir));
  for (auto it = fs::recursive_directory_iterator(unpacked);
       it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(unpacked);
    const fs::path landing = install / rel;
    const auto refuse = [&](const std::string& why) {
      throw release::ArchiveError(
          fmt::format("refusing the entry \"{}\" of the update archive {}: {}",
                      rel.generic_string(), archive, why));
    };
    fs::path place = install;
    for (const fs::path& part : rel) {
      place /= part;
      if (fs::is_symlink(fs::symlink_status(place))) {
        refuse(
            fmt::format("it would be installed through the symbolic link {} of the install "
                        "directory",
                        place.string()));
      }
    }
    for (const fs::path& cache : caches) {
      if (is_at_or_below(landing, cache)) {
        refuse(fmt::format("it would be installed over the update cache {}", cache.string()));
      }
    }
  }
}

}  // namespace

UpdateClient::UpdateClient(UpdateClientOptions options)
    : options_(std::move(options)),
      current_version_(parse_current_version(options_.current_version)),
      own_fetcher_(options_.fetcher != nullptr
                       ? nullptr
                       : std::make_unique<tuf::Fetcher>(options_.fetcher_options)),
      fetcher_(options_.fetcher != nullptr ? options_.fetcher : own_fetcher_.get()) {
  if (options_.app_name.empty()) throw UsageError("the application name is empty");
}

UpdateClient::~UpdateClient() = default;

std::optional<Update> UpdateClient::check_for_updates(const std::optional<std::string>& pre) {
  const std::optional<Version::PreKind> lowest = lowest_admitted(pre);
  const std::string& app_name = options_.app_name;
  last_found_.reset();
  if (!updater_ || options_.refresh_required) {
    updater_.reset();
    auto updater = std::make_unique<tuf::Updater>(
        tuf::UpdaterOptions{.metadata_dir = options_.metadata_dir,
                            .metadata_base_url = options_.metadata_base_url,
                            .target_dir = options_.target_dir,
                            .target_base_url = options_.target_base_url},
        *fetcher_);
    updater->refresh();
    updater_ = std::move(updater);
  }

  const tuf::Targets& targets = updater_->trusted().targets()->signed_data();
  const tuf::TargetFile* best = nullptr;
  std::optional<Version> best_version;
  for (const auto& [name, file] : targets.targets) {
    std::optional<Version> version = release::parse_release_target_name(name, app_name);
    if (!version || *version <= current_version_ || !admitted(*version, lowest)) continue;
    // Equal versions spelled differently: the first name in byte order wins.
    if (!best_version || *version > *best_version) {
      best = &file;
      best_version = std::move(version);
    }
  }
  if (best == nullptr) {
    kLog.debug(fmt::format("No release of {} newer than {}", app_name, current_version_.str()));
    return std::nullopt;
  }
  Update update;
  update.target_path = best->path;
  update.version = best->path.substr(app_name.size() + 1,
                                     best->path.size() - app_name.size() - 1 - 7);  // ".tar.gz"
  update.custom_metadata = best->custom ? *best->custom : nlohmann::json();
  update.target = *best;
  last_found_ = update;
  kLog.debug(fmt::format("Update {} of {} available", update.version, app_name));
  return update;
}

fs::path UpdateClient::extract_dir(const std::string& version) const {
  const std::optional<Version> parsed = Version::try_parse(version);
  if (!parsed) throw UsageError(fmt::format("\"{}\" is not a release version", version));
  return extract_root(options_.target_dir) / parsed->str();
}

void UpdateClient::download_and_apply(const Update& update, const ApplyOptions& options) {
  if (!updater_ || !last_found_ || last_found_->target_path != update.target_path) {
    throw UsageError("download_and_apply needs the update found by this client's last check");
  }
  const std::string& version = last_found_->version;
  if (!options.skip_confirmation && !confirmed(version)) {
    kLog.info(fmt::format("Update {} not installed", version));
    return;
  }

  const tuf::TargetFile& target = last_found_->target;
  std::uint64_t reported = 0;
  bool any_report = false;
  auto report = [&](std::uint64_t downloaded) {
    if (!options.progress_hook || (any_report && downloaded == reported)) return;
    any_report = true;
    reported = downloaded;
    options.progress_hook(downloaded, target.length);
  };
  report(0);
  // The archive is verified and unpacked through one open descriptor: what
  // is unpacked is the file that verified, whatever happens at its path.
  const fs::path archive = updater_->target_path_for(target);
  std::optional<tuf::FileDescriptor> archive_file = updater_->open_cached_target(target);
  if (archive_file) {
    kLog.debug(fmt::format("Using the cached {}", archive.string()));
  } else {
    (void)updater_->download_target(
        target, std::nullopt, [&](std::uint64_t received, std::uint64_t) { report(received); });
    archive_file = updater_->open_cached_target(target);
    if (!archive_file) {
      throw tuf::LengthOrHashMismatchError(
          fmt::format("{} no longer verifies after its download", archive.string()));
    }
  }
  report(target.length);

  const fs::path root = extract_root(options_.target_dir);
  const fs::path destination = extract_dir(version);
  release::remove_path(root);
  // As trusted as the cache around it: root copies what is unpacked here.
  os::create_trusted_directory(root);
  release::unpack_tar_gz(archive_file->get(), archive, destination);
  try {
    check_landing(destination, options_.install_dir,
                  {options_.metadata_dir, options_.target_dir, root}, archive.string());
  } catch (...) {
    release::remove_path(root);
    throw;
  }

  if (!options.installer) {
    kLog.info(fmt::format("Update {} unpacked to {}", version, destination.string()));
    return;
  }
  InstallArgs args;
  args.src_dir = destination;
  args.dst_dir = options_.install_dir;
  args.purge_dst_dir = options.purge_dst_dir;
  args.exclude_from_purge = options.exclude_from_purge;
  args.named_values.emplace_back("log_file_name", options.log_file_name);
  args.named_values.insert(args.named_values.end(), options.extra_named_values.begin(),
                           options.extra_named_values.end());
  kLog.debug(fmt::format("Installing update {} from {}", version, destination.string()));
  options.installer(args);
}

}  // namespace app
