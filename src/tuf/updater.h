#pragma once

// The TUF client workflow (TUF 1.0 section 5) over a metadata cache directory
// and a target cache directory.
//
// An Updater starts from the root.json in its metadata directory: the
// constructor reads it and checks that it parses and is signed by its own
// threshold, before any request is made, and reads the clock once — that
// instant is the reference time for every expiry check of this updater.
// refresh() then updates root (one version at a time), timestamp, snapshot
// and top-level targets from the repository, in that order, preferring
// valid local copies of snapshot and targets to downloads. Delegated targets
// roles are loaded only when a target search needs them. Every document is
// verified by the TrustedMetadataSet before its exact bytes are written to
// the metadata directory, atomically, under "<quoted role>.json"; a rejected
// document is never written.
//
// Targets are downloaded into the target directory under a name that depends
// only on the target path (tuf::target_file_name), their length and hashes
// checked while they stream in (tuf::download_verified); only verified files
// ever appear there.
//
// Errors: RepositoryError (and subclasses) when what the repository sent does
// not verify, DownloadError (and subclasses) when a transfer fails,
// std::filesystem::filesystem_error when a local file cannot be read or
// written, UsageError for misuse (a second refresh(), a download without a
// target directory or target base URL).
//
// The Updater keeps a reference to the Fetcher, which must outlive it. Not
// thread-safe: one thread uses one Updater.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tuf/download.h"
#include "tuf/local_file.h"
#include "tuf/metadata.h"
#include "tuf/trusted_set.h"

namespace tuf {

class Fetcher;

// Bounds on what the repository may make the client do.
struct UpdaterConfig {
  // Root versions fetched in one refresh (TUF 1.0 section 5.3.3).
  std::uint32_t max_root_rotations = 256;
  // Delegated targets roles visited in one target search, beside the
  // top-level targets role.
  std::uint32_t max_delegations = 32;
  // Byte limits of documents whose length no trusted metadata lists.
  std::uint64_t root_max_length = 512000;
  std::uint64_t timestamp_max_length = 16384;
  std::uint64_t snapshot_max_length = 2000000;
  std::uint64_t targets_max_length = 5000000;
  // With consistent snapshots, request targets as "<hash>.<basename>".
  bool prefix_targets_with_hash = true;
};

// Where an Updater keeps its files and where it fetches from.
struct UpdaterOptions {
  // Holds the trusted "root.json"; the verified metadata is kept here.
  std::filesystem::path metadata_dir{};
  std::string metadata_base_url{};
  // Both may stay empty when no target is to be downloaded.
  std::filesystem::path target_dir{};
  std::string target_base_url{};
  UpdaterConfig config{};
};

class Updater {
 public:
  // Base URLs get a trailing '/' when they lack one. Throws
  // std::filesystem::filesystem_error when root.json cannot be read and
  // RepositoryError when it does not verify.
  Updater(UpdaterOptions options, Fetcher& fetcher);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Updates root, timestamp, snapshot and top-level targets. Once per
  // Updater: a second call throws UsageError.
  void refresh();

  // The target file `target_path` as the trusted delegation tree describes
  // it, or nothing when no role responsible for it lists it. Refreshes first
  // when refresh() has not run.
  [[nodiscard]] std::optional<TargetFile> get_targetinfo(std::string_view target_path);

  // The path `info` is (or would be) kept at in the target directory.
  [[nodiscard]] std::filesystem::path target_path_for(const TargetFile& info) const;

  // The local copy of `info`, when one exists at target_path_for(info) (or at
  // `file` when given) and matches its length and hashes.
  [[nodiscard]] std::optional<std::filesystem::path> find_cached_target(
      const TargetFile& info, const std::optional<std::filesystem::path>& file = {}) const;

  // The local copy of `info` (as find_cached_target), open: the descriptor
  // of the file whose length and hashes were checked, at offset 0, so that
  // what is used is what verified even if the path is replaced afterwards.
  // Nothing when there is no such copy or it does not verify.
  [[nodiscard]] std::optional<FileDescriptor> open_cached_target(
      const TargetFile& info, const std::optional<std::filesystem::path>& file = {}) const;

  // Downloads `info` to target_path_for(info) (or to `file` when given) and
  // returns that path. `progress` is called after each received chunk.
  std::filesystem::path download_target(const TargetFile& info,
                                        const std::optional<std::filesystem::path>& file = {},
                                        const ProgressCallback& progress = {});

  // The metadata trusted so far.
  [[nodiscard]] const TrustedMetadataSet& trusted() const { return trusted_; }

 private:
  void load_root();
  void load_timestamp();
  void load_snapshot();
  const Metadata<Targets>& load_targets(const std::string& role, const std::string& delegator);
  std::string download_metadata(const std::string& url_path, std::uint64_t max_length);
  void persist(std::string_view role, std::string_view bytes) const;
  [[nodiscard]] std::optional<std::string> read_local(std::string_view role,
                                                      std::uint64_t max_length) const;

  std::filesystem::path metadata_dir_;
  std::string metadata_base_url_;
  std::filesystem::path target_dir_;
  std::string target_base_url_;
  Fetcher& fetcher_;
  UpdaterConfig config_;
  TrustedMetadataSet trusted_;
  bool refreshed_ = false;
};

}  // namespace tuf
