#include "tuf/updater.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "os/atomic_file.h"
#include "os/clock.h"
#include "tuf/errors.h"
#include "tuf/fetcher.h"
#include "tuf/local_file.h"
#include "tuf/names.h"

namespace tuf {
namespace {

namespace fs = std::filesystem;

const logging::Logger kLog("tuf");

// The one clock read of an updater, the way a time-faking preload library
// sees it.
TimePoint now() {
  return std::chrono::time_point_cast<TimePoint::duration>(os::wall_clock_now());
}

std::string read_trusted_root(const fs::path& metadata_dir, std::uint64_t max_length) {
  const fs::path path = metadata_dir / "root.json";
  std::string bytes;
  switch (read_file_limited(path, max_length, bytes)) {
    case ReadResult::kOk:
      return bytes;
    case ReadResult::kMissing:
      throw fs::filesystem_error("no trusted root metadata", path,
                                 std::make_error_code(std::errc::no_such_file_or_directory));
    case ReadResult::kTooLong:
      break;
  }
  throw RepositoryError(
      fmt::format("{} is longer than the limit of {} bytes", path.string(), max_length));
}

std::string with_trailing_slash(std::string url) {
  if (!url.empty() && url.back() != '/') url += '/';
  return url;
}

// The hash a consistent-snapshot target is requested by (TUF 1.0 section
// 5.7.3 allows any listed one): sha256 when listed, else the first listed.
std::string url_hash(const TargetFile& info) {
  if (auto it = info.hashes.find("sha256"); it != info.hashes.end()) return it->second;
  if (auto it = info.hashes.find("sha512"); it != info.hashes.end()) return it->second;
  return info.hashes.empty() ? std::string() : info.hashes.begin()->second;
}

}  // namespace

Updater::Updater(UpdaterOptions options, Fetcher& fetcher)
    : metadata_dir_(std::move(options.metadata_dir)),
      metadata_base_url_(with_trailing_slash(std::move(options.metadata_base_url))),
      target_dir_(std::move(options.target_dir)),
      target_base_url_(with_trailing_slash(std::move(options.target_base_url))),
      fetcher_(fetcher),
      config_(options.config),
      // TUF 1.0 section 5.2: the trusted root, signed by its own threshold.
      trusted_(read_trusted_root(metadata_dir_, config_.root_max_length), now()) {}

Updater::~Updater() = default;

void Updater::refresh() {
  if (refreshed_) throw UsageError("an updater refreshes its metadata once");
  refreshed_ = true;
  load_root();
  load_timestamp();
  load_snapshot();
  (void)load_targets("targets", "root");
}

// TUF 1.0 section 5.3: root rotation, one version at a time.
void Updater::load_root() {
  const std::uint64_t first = trusted_.root()->version + 1;
  for (std::uint64_t i = 0; i < config_.max_root_rotations; ++i) {
    std::string bytes;
    try {
      bytes =
          download_metadata(versioned_metadata_path(first + i, "root"), config_.root_max_length);
    } catch (const DownloadHttpError& e) {
      // 5.3.3: no further root version is published.
      if (e.status() == 403 || e.status() == 404) break;
      throw;
    }
    (void)trusted_.update_root(bytes);
    persist("root", bytes);
  }
  // 5.3.10: the final root must not have expired; it is kept even so.
  trusted_.root_update_finished();
}

// TUF 1.0 section 5.4.
void Updater::load_timestamp() {
  // The local timestamp, when it still verifies, guards against rollback.
  if (auto local = read_local("timestamp", config_.timestamp_max_length)) {
    try {
      (void)trusted_.update_timestamp(*local);
    } catch (const RepositoryError& e) {
      kLog.debug(fmt::format("Local timestamp.json not used: {}", e.what()));
    }
  }
  const std::string bytes = download_metadata("timestamp.json", config_.timestamp_max_length);
  try {
    (void)trusted_.update_timestamp(bytes);
  } catch (const EqualVersionNumberError&) {
    // 5.4.3: nothing new; the trusted one stays and is not written again.
    return;
  }
  persist("timestamp", bytes);
}

// TUF 1.0 section 5.5.
void Updater::load_snapshot() {
  const MetaFile& meta = trusted_.timestamp()->signed_data().snapshot_meta;
  const std::uint64_t max_length = meta.length.value_or(config_.snapshot_max_length);
  // The stored snapshot is read with the limit of any snapshot, not with the
  // length the new timestamp lists: it is the rollback reference of the new
  // one (5.5.5), and a shorter new snapshot must not make it go unread.
  const std::uint64_t local_max_length =
      std::max(config_.snapshot_max_length, meta.length.value_or(0));
  if (auto local = read_local("snapshot", local_max_length)) {
    try {
      (void)trusted_.update_snapshot(*local, /*trusted=*/true);
      return;
    } catch (const RepositoryError& e) {
      kLog.debug(fmt::format("Local snapshot.json not used: {}", e.what()));
    }
  }
  const std::string path = trusted_.root()->consistent_snapshot
                               ? versioned_metadata_path(meta.version, "snapshot")
                               : metadata_file_name("snapshot");
  const std::string bytes = download_metadata(path, max_length);
  (void)trusted_.update_snapshot(bytes);
  persist("snapshot", bytes);
}

// TUF 1.0 sections 5.6 and 5.7.
const Metadata<Targets>& Updater::load_targets(const std::string& role,
                                               const std::string& delegator) {
  if (const Metadata<Targets>* cached = trusted_.get(role)) {
    // Trusted already, possibly through another delegator: it must also be
    // signed by the keys this delegator assigns to it.
    if (role != "targets") trusted_.get(delegator)->verify_delegate(role, *cached);
    return *cached;
  }
  const Snapshot& snapshot = trusted_.snapshot()->signed_data();
  const auto listed = snapshot.meta.find(role + ".json");
  if (listed == snapshot.meta.end()) {
    throw RepositoryError(fmt::format("snapshot does not list {}.json", role));
  }
  const MetaFile& meta = listed->second;
  const std::uint64_t max_length = meta.length.value_or(config_.targets_max_length);
  if (auto local = read_local(role, max_length)) {
    try {
      return trusted_.update_delegated_targets(*local, role, delegator);
    } catch (const RepositoryError& e) {
      kLog.debug(fmt::format("Local {} not used: {}", metadata_file_name(role), e.what()));
    }
  }
  const std::string path = trusted_.root()->consistent_snapshot
                               ? versioned_metadata_path(meta.version, role)
                               : metadata_file_name(role);
  const std::string bytes = download_metadata(path, max_length);
  const Metadata<Targets>& verified = trusted_.update_delegated_targets(bytes, role, delegator);
  persist(role, bytes);
  return verified;
}

std::optional<TargetFile> Updater::get_targetinfo(std::string_view target_path) {
  if (!refreshed_) refresh();
  if (trusted_.targets() == nullptr) {
    throw UsageError("no target search after a failed refresh");
  }
  // TUF 1.0 section 5.6.7: pre-order depth-first search of the delegation
  // tree, each role visited once, at most max_delegations roles below the
  // top-level one.
  struct Pending {
    std::string role;
    std::string delegator;
  };
  std::vector<Pending> to_visit{{"targets", "root"}};
  std::set<std::string, std::less<>> visited;
  const std::string path(target_path);
  for (std::uint64_t budget = std::uint64_t{config_.max_delegations} + 1;
       budget > 0 && !to_visit.empty();) {
    Pending next = std::move(to_visit.back());
    to_visit.pop_back();
    if (visited.contains(next.role)) continue;
    const Metadata<Targets>& role = load_targets(next.role, next.delegator);
    if (auto it = role->targets.find(path); it != role->targets.end()) return it->second;
    visited.insert(next.role);
    --budget;
    if (!role->delegations) continue;
    std::vector<Pending> children;
    for (const Delegations::Match& match : role->delegations->roles_for_target(path)) {
      children.push_back({match.name, next.role});
      if (match.terminating) {
        // A terminating delegation ends the search after it.
        to_visit.clear();
        break;
      }
    }
    to_visit.insert(to_visit.end(), std::make_move_iterator(children.rbegin()),
                    std::make_move_iterator(children.rend()));
  }
  return std::nullopt;
}

fs::path Updater::target_path_for(const TargetFile& info) const {
  if (target_dir_.empty()) throw UsageError("this updater has no target directory");
  return target_dir_ / target_file_name(info.path);
}

std::optional<fs::path> Updater::find_cached_target(const TargetFile& info,
                                                    const std::optional<fs::path>& file) const {
  fs::path path = file ? *file : target_path_for(info);
  if (verify_existing_file(path, info.length, info.hashes)) return path;
  return std::nullopt;
}

std::optional<FileDescriptor> Updater::open_cached_target(
    const TargetFile& info, const std::optional<fs::path>& file) const {
  const fs::path path = file ? *file : target_path_for(info);
  std::optional<FileDescriptor> opened;
  try {
    opened = open_regular_file(path);
  } catch (const fs::filesystem_error& e) {
    kLog.debug(fmt::format("Local {} not used: {}", path.string(), e.what()));
    return std::nullopt;
  }
  if (!opened || !verify_open_file(*opened, info.length, info.hashes)) return std::nullopt;
  return opened;
}

fs::path Updater::download_target(const TargetFile& info, const std::optional<fs::path>& file,
                                  const ProgressCallback& progress) {
  if (target_base_url_.empty()) throw UsageError("this updater has no target base URL");
  fs::path path = file ? *file : target_path_for(info);
  const bool hash_prefix = trusted_.root()->consistent_snapshot && config_.prefix_targets_with_hash;
  const std::string url =
      target_base_url_ + target_url_path(info.path, hash_prefix ? url_hash(info) : std::string());
  // TUF 1.0 section 5.7.3: at most `length` bytes, every listed hash
  // checked, and only a file that verifies is put in place.
  download_verified(fetcher_, url, info.length, info.hashes, path, progress);
  return path;
}

std::string Updater::download_metadata(const std::string& url_path, std::uint64_t max_length) {
  return fetcher_.fetch_bytes(metadata_base_url_ + url_path, max_length, RequestKind::kMetadata);
}

void Updater::persist(std::string_view role, std::string_view bytes) const {
  os::write_file_atomically(metadata_dir_ / metadata_file_name(role), bytes,
                            {0644, os::ModeRule::kExact});
}

std::optional<std::string> Updater::read_local(std::string_view role,
                                               std::uint64_t max_length) const {
  const fs::path path = metadata_dir_ / metadata_file_name(role);
  std::string bytes;
  try {
    switch (read_file_limited(path, max_length, bytes)) {
      case ReadResult::kOk:
        return bytes;
      case ReadResult::kMissing:
        return std::nullopt;
      case ReadResult::kTooLong:
        kLog.debug(
            fmt::format("Local {} not used: longer than {} bytes", path.string(), max_length));
        return std::nullopt;
    }
  } catch (const fs::filesystem_error& e) {
    kLog.debug(fmt::format("Local {} not used: {}", path.string(), e.what()));
  }
  return std::nullopt;
}

}  // namespace tuf
