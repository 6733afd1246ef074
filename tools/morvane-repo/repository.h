#pragma once

// The publisher's commands on a TUF repository directory:
//
//   REPO_DIR/morvane-repo.json   expiry periods chosen at init
//   REPO_DIR/keys/               private keys, 0700; "<role>-<keyid prefix>.pem", 0600
//   REPO_DIR/keys/retired/       keys replaced by a rotation
//   REPO_DIR/metadata/           served: N.root.json, root.json, N.targets.json,
//                                N.snapshot.json, timestamp.json
//   REPO_DIR/targets/            served: <sha256>.<name> and <sha512>.<name>
//
// Each role has one key and threshold 1; consistent snapshots are on. The
// repository's state is read from its files on every call (timestamp.json →
// snapshot → targets, and the newest N.root.json), so nothing else has to be
// kept. Every file is replaced atomically, and timestamp.json is written last:
// a client never sees a half-made release. A command holds an exclusive lock
// on REPO_DIR; a second one at the same time fails instead of waiting.
//
// Failures throw PublishError. `now` is the reference time for expiry dates.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/morvane-repo/files.h"
#include "tools/morvane-repo/metadata.h"
#include "tuf/keys.h"

namespace morvane_repo {

// Days from signing to expiry, per role.
struct ExpiryDays {
  int root = 365;
  int targets = 90;
  int snapshot = 7;
  int timestamp = 1;

  [[nodiscard]] int of(Role role) const;
  void set(Role role, int days);
};

// Expiry periods outside this range are refused.
inline constexpr int kMaxExpiryDays = 3650;

struct InitOptions {
  tuf::KeyType key_type = tuf::KeyType::kEd25519;
  ExpiryDays expiry_days;
};

struct Release {
  std::filesystem::path archive;
  std::string version;
  std::vector<std::string> changes;
};

struct RefreshOptions {
  std::optional<int> days;  // snapshot and timestamp expiry instead of their periods
  bool targets = false;     // re-sign targets.json too
  bool root = false;        // re-sign root.json too (same keys, new version)
};

struct RotateOptions {
  std::vector<Role> roles{Role::kRoot};
  std::optional<tuf::KeyType> key_type;  // type of the new keys; default: the old key's
};

struct RoleState {
  std::int64_t version = 0;
  std::string expires;
  std::string keyid;
};

struct RepositoryStatus {
  std::map<Role, RoleState> roles;
  std::vector<std::string> releases;  // target names, sorted
};

struct AddResult {
  std::string target_name;
  FileDigest digest;
  bool ships_root_json = false;
  RepositoryStatus status;
};

// Creates a repository in `repo_dir`, which must be missing or empty: keys
// for the four roles and version 1 of every role's metadata, with no targets.
RepositoryStatus init_repository(const std::filesystem::path& repo_dir, const InitOptions& options,
                                 Clock::time_point now);

// Publishes `release.archive` as "Morvane-<version>.tar.gz". Refuses an
// invalid version, a version published already (also as "7.1.0" for
// "7.1"), an archive whose own name carries another version, an archive the
// client could not unpack, and change texts that are not one line.
AddResult add_release(const std::filesystem::path& repo_dir, const Release& release,
                      Clock::time_point now);

// Re-signs snapshot and timestamp with new versions and expiry dates.
RepositoryStatus refresh_repository(const std::filesystem::path& repo_dir,
                                    const RefreshOptions& options, Clock::time_point now);

// Replaces the keys of `options.roles`: root N+1 lists the new keys and is
// signed by the old and the new root key; targets.json is re-signed when its
// key changed; snapshot and timestamp are re-signed. Old keys move to
// keys/retired/.
RepositoryStatus rotate_keys(const std::filesystem::path& repo_dir, const RotateOptions& options,
                             Clock::time_point now);

// What the repository holds; reads only.
[[nodiscard]] RepositoryStatus repository_status(const std::filesystem::path& repo_dir);

}  // namespace morvane_repo
