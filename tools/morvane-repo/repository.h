#pragma once

// The publisher's commands on a TUF repository directory:
//
//   REPO_DIR/morvane-repo.json   expiry periods chosen at init
//   REPO_DIR/published.json      what the publisher last published (hashes, versions), 0600
//   REPO_DIR/pending.root.json   a root version waiting for signatures, if any
//   REPO_DIR/keys/               private keys, 0700; "<role>-<keyid prefix>.pem", 0600
//   REPO_DIR/keys/retired/       keys no root lists any more
//   REPO_DIR/metadata/           served: N.root.json, root.json, N.targets.json,
//                                N.snapshot.json, timestamp.json
//   REPO_DIR/targets/            served: <sha256>.<name> and <sha512>.<name>
//
// Targets, snapshot and timestamp have one key each and threshold 1; root may
// have several keys and a higher threshold, with its keys kept elsewhere and
// given as key files. Consistent snapshots are on.
//
// Nothing in metadata/ is built on before it verifies the way a client
// verifies it: the root chain from the newest root recorded in
// published.json through each following N.root.json (TUF 1.0 section 5.3),
// then timestamp → snapshot → targets (signatures, versions, lengths and
// hashes, sections 5.4 to 5.6), and no role older than the record. A file
// that does not verify is refused with its name. Every file is replaced
// atomically, timestamp.json is written last and published.json after it: a
// client never sees a half-made release. A command holds an exclusive lock on
// REPO_DIR; a second one at the same time fails instead of waiting.
//
// What the publisher creates has its mode whatever the umask: directories
// 0755 (keys/ and keys/retired/ 0700), served files and morvane-repo.json
// 0644, keys, published.json and pending.root.json 0600. What it acts on
// without a signature to check (morvane-repo.json, published.json,
// pending.root.json, keys, a trusted root given to adopt) it refuses when
// another user than its own and root owns it or may write to it.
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
  std::vector<std::filesystem::path> key_files = {};  // root keys kept outside keys/
};

struct RotateOptions {
  std::vector<Role> roles{Role::kRoot};
  std::optional<tuf::KeyType> key_type;  // type of the new keys; default: the old key's
  // The new root keys, kept outside keys/; empty: a new key is made in keys/.
  std::vector<std::filesystem::path> root_key_files = {};
  std::optional<int> root_threshold = {};             // default 1
  std::vector<std::filesystem::path> key_files = {};  // current root keys kept outside keys/
};

struct SignOptions {
  std::vector<std::filesystem::path> key_files;  // root keys to sign the pending root with
};

struct RoleState {
  std::int64_t version = 0;
  std::string expires;
  std::string keyid;
};

struct RepositoryStatus {
  std::map<Role, RoleState> roles;
  std::vector<std::string> releases;  // target names, sorted
  std::vector<std::string> notes;     // what the command did besides signing, for people
  std::vector<std::string> warnings;  // roles that expired or expire soon
};

// A role's expiry is warned about when less than this share of its period is left.
inline constexpr int kExpiryWarningDivisor = 5;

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
// client could not unpack, change texts that are not one line, and, as
// refresh does, a root that has expired or expires before the new timestamp.
AddResult add_release(const std::filesystem::path& repo_dir, const Release& release,
                      Clock::time_point now);

// Re-signs snapshot and timestamp with new versions and expiry dates. Refuses,
// changing nothing, when root or targets (not re-signed here) has expired or
// expires before the new timestamp would.
RepositoryStatus refresh_repository(const std::filesystem::path& repo_dir,
                                    const RefreshOptions& options, Clock::time_point now);

// Replaces the keys of `options.roles`: root N+1 lists the new keys. It is
// published once it is signed by the threshold of root N's keys and by its own
// threshold; until then it waits in pending.root.json for sign_root. Then
// targets.json is re-signed when its key changed, snapshot and timestamp are
// re-signed, and keys no root lists any more move to keys/retired/.
RepositoryStatus rotate_keys(const std::filesystem::path& repo_dir, const RotateOptions& options,
                             Clock::time_point now);

// Adds signatures to pending.root.json and publishes it once it has enough.
RepositoryStatus sign_root(const std::filesystem::path& repo_dir, const SignOptions& options,
                           Clock::time_point now);

struct AdoptResult {
  std::int64_t trusted_version = 0;  // the root version the record starts from
  bool recorded_already = false;     // published.json held this record; nothing was written
  RepositoryStatus status;
};

// Makes published.json for a repository that has none (one published before
// the publisher kept it), from `trusted_root`: a root the administrator
// trusts, byte for byte one of metadata/N.root.json. The chain from it to the
// newest root and then timestamp → snapshot → targets must verify as they do
// for every other command; the record then lists the roots from
// `trusted_root` on and the current targets, snapshot and timestamp files.
// Refuses when published.json exists with another record. Signs nothing and
// needs no keys.
AdoptResult adopt_repository(const std::filesystem::path& repo_dir,
                             const std::filesystem::path& trusted_root, Clock::time_point now);

// What the repository holds, with warnings for expiry relative to `now`;
// reads only and needs no keys.
[[nodiscard]] RepositoryStatus repository_status(const std::filesystem::path& repo_dir,
                                                 Clock::time_point now);

}  // namespace morvane_repo
