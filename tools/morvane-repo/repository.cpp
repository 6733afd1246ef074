#include "tools/morvane-repo/repository.h"

#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "tools/morvane-repo/archive_check.h"
#include "tools/morvane-repo/release.h"
#include "tuf/canonical_json.h"

namespace morvane_repo {

namespace fs = std::filesystem;
using nlohmann::json;

int ExpiryDays::of(Role role) const {
  switch (role) {
    case Role::kRoot:
      return root;
    case Role::kTargets:
      return targets;
    case Role::kSnapshot:
      return snapshot;
    case Role::kTimestamp:
      return timestamp;
  }
  return 1;
}

void ExpiryDays::set(Role role, int days) {
  switch (role) {
    case Role::kRoot:
      root = days;
      break;
    case Role::kTargets:
      targets = days;
      break;
    case Role::kSnapshot:
      snapshot = days;
      break;
    case Role::kTimestamp:
      timestamp = days;
      break;
  }
}

namespace {

constexpr std::size_t kMaxMetadataBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxSmallFileBytes = 64 * 1024;  // key and settings files
// How far past root.json the scan for newer N.root.json files goes.
constexpr int kMaxNewerRoots = 1024;
constexpr const char* kSettingsFile = "morvane-repo.json";

struct Paths {
  explicit Paths(const fs::path& repo)
      : dir(repo),
        keys(repo / "keys"),
        retired(keys / "retired"),
        metadata(repo / "metadata"),
        targets(repo / "targets"),
        settings(repo / kSettingsFile) {}
  fs::path dir, keys, retired, metadata, targets, settings;
};

// One metadata file: the parsed envelope and its exact bytes.
struct Document {
  json envelope;
  std::string bytes;

  [[nodiscard]] const json& signed_part() const { return envelope.at("signed"); }
  [[nodiscard]] std::int64_t version() const {
    return signed_part().at("version").get<std::int64_t>();
  }
};

// The repository as the last command left it, and its active private keys.
struct State {
  explicit State(const fs::path& dir) : paths(dir) {}
  Paths paths;
  ExpiryDays expiry;
  Document root, targets, snapshot, timestamp;
  bool root_copy_stale = false;  // root.json is older than the newest N.root.json
  std::map<Role, tuf::PrivateKey> keys;
};

void check_days(int days, std::string_view what) {
  if (days < 1 || days > kMaxExpiryDays) {
    throw PublishError(fmt::format("{}: {} days is outside 1 to {}", what, days, kMaxExpiryDays));
  }
}

std::string_view key_type_name(tuf::KeyType type) {
  switch (type) {
    case tuf::KeyType::kEd25519:
      return "ed25519";
    case tuf::KeyType::kEcdsaP256:
      return "ecdsa";
    case tuf::KeyType::kRsaPss:
      return "rsa";
  }
  return "unknown";
}

Document load_document(const fs::path& path, std::string_view type,
                       std::optional<std::int64_t> expected_version = std::nullopt) {
  Document doc;
  doc.bytes = read_file(path, kMaxMetadataBytes);
  try {
    doc.envelope = json::parse(doc.bytes);
    const json& signed_part = doc.envelope.at("signed");
    if (!doc.envelope.at("signatures").is_array() || signed_part.at("_type") != type ||
        !signed_part.at("version").is_number_integer() || doc.version() < 1 ||
        !signed_part.at("expires").is_string()) {
      throw PublishError(fmt::format("{}: not {} metadata", path.string(), type));
    }
  } catch (const json::exception& e) {
    throw PublishError(fmt::format("{}: not {} metadata ({})", path.string(), type, e.what()));
  }
  if (expected_version && doc.version() != *expected_version) {
    throw PublishError(fmt::format("{}: holds version {} instead of {}", path.string(),
                                   doc.version(), *expected_version));
  }
  return doc;
}

// The version that `doc` lists for the metadata file `name`.
std::int64_t listed_version(const Document& doc, const char* name, const fs::path& path) {
  try {
    const json& version = doc.signed_part().at("meta").at(name).at("version");
    if (version.is_number_integer() && version.get<std::int64_t>() >= 1) {
      return version.get<std::int64_t>();
    }
  } catch (const json::exception&) {
  }
  throw PublishError(fmt::format("{}: lists no valid version of {}", path.string(), name));
}

std::string settings_bytes(const ExpiryDays& expiry) {
  json days = json::object();
  for (Role role : kRoles) days[std::string(role_name(role))] = expiry.of(role);
  return json{{"expires_days", days}}.dump(2) + "\n";
}

ExpiryDays read_settings(const fs::path& path) {
  ExpiryDays expiry;
  std::error_code ec;
  if (!fs::exists(path, ec)) return expiry;
  try {
    const json settings = json::parse(read_file(path, kMaxSmallFileBytes));
    const json& days = settings.at("expires_days");
    for (Role role : kRoles) {
      const auto it = days.find(std::string(role_name(role)));
      if (it == days.end()) continue;
      if (!it->is_number_integer()) throw PublishError("");
      const auto value = it->get<std::int64_t>();
      if (value < 1 || value > kMaxExpiryDays) throw PublishError("");
      expiry.set(role, static_cast<int>(value));
    }
  } catch (const std::exception&) {
    throw PublishError(
        fmt::format("{}: expected {{\"expires_days\": {{ROLE: DAYS, ...}}}} with days from 1 to {}",
                    path.string(), kMaxExpiryDays));
  }
  return expiry;
}

// The string `object[name]`, or "" when there is none.
std::string string_field(const json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

tuf::KeyType key_type_of(const json& key, const std::string& keyid) {
  const std::string keytype = string_field(key, "keytype");
  const std::string scheme = string_field(key, "scheme");
  if (keytype == "ed25519" && scheme == "ed25519") return tuf::KeyType::kEd25519;
  if ((keytype == "ecdsa" || keytype == "ecdsa-sha2-nistp256") && scheme == "ecdsa-sha2-nistp256") {
    return tuf::KeyType::kEcdsaP256;
  }
  if (keytype == "rsa" && scheme == "rsassa-pss-sha256") return tuf::KeyType::kRsaPss;
  throw PublishError(fmt::format("root.json: key {} has an unsupported type", keyid));
}

fs::path key_path(const Paths& paths, Role role, std::string_view keyid) {
  return paths.keys / fmt::format("{}-{}.pem", role_name(role), keyid.substr(0, 16));
}

tuf::PrivateKey load_key(const fs::path& path, tuf::KeyType type, const std::string& keyid,
                         Role role) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    throw PublishError(
        fmt::format("{}: other users may access this key (mode {:04o}); make it "
                    "owner-only with chmod 600",
                    path.string(), st.st_mode & 07777));
  }
  const std::string pem = read_file(path, kMaxSmallFileBytes);
  std::optional<tuf::PrivateKey> key;
  try {
    key = tuf::PrivateKey::from_pem(pem, type);
  } catch (const std::exception&) {
    throw PublishError(
        fmt::format("{}: not a readable {} private key", path.string(), key_type_name(type)));
  }
  if (key->keyid() != keyid) {
    throw PublishError(
        fmt::format("{}: not the {} key that root.json lists", path.string(), role_name(role)));
  }
  return *key;
}

void load_keys(State& state) {
  const fs::path root_path = state.paths.metadata / "root.json";
  const json& root = state.root.signed_part();
  for (Role role : kRoles) {
    const std::string name(role_name(role));
    std::string keyid;
    json public_key;
    try {
      const json& entry = root.at("roles").at(name);
      const json& keyids = entry.at("keyids");
      if (keyids.size() == 1 && entry.at("threshold") == 1) {
        keyid = keyids.at(0).get<std::string>();
        public_key = root.at("keys").at(keyid);
      }
    } catch (const json::exception&) {
      keyid.clear();
    }
    if (keyid.empty()) {
      throw PublishError(
          fmt::format("{}: the {} role must list exactly one known key with threshold 1",
                      root_path.string(), name));
    }
    const tuf::KeyType type = key_type_of(public_key, keyid);
    state.keys.insert_or_assign(role,
                                load_key(key_path(state.paths, role, keyid), type, keyid, role));
  }
}

State load_state(const fs::path& repo_dir, bool with_keys) {
  State state(repo_dir);
  const fs::path& metadata = state.paths.metadata;
  std::error_code ec;
  if (!fs::exists(metadata / "root.json", ec)) {
    throw PublishError(
        fmt::format("{}: not a repository (no metadata/root.json)", repo_dir.string()));
  }
  state.expiry = read_settings(state.paths.settings);
  state.root = load_document(metadata / "root.json", "root");
  // A rotation that stopped after writing N+1.root.json but before root.json
  // has published the newer root already: that one is the current root.
  for (int i = 0; i < kMaxNewerRoots; ++i) {
    const fs::path next = metadata / fmt::format("{}.root.json", state.root.version() + 1);
    if (!fs::exists(next, ec)) break;
    state.root = load_document(next, "root", state.root.version() + 1);
    state.root_copy_stale = true;
  }
  const fs::path timestamp_path = metadata / "timestamp.json";
  state.timestamp = load_document(timestamp_path, "timestamp");
  const std::int64_t snapshot_version =
      listed_version(state.timestamp, "snapshot.json", timestamp_path);
  const fs::path snapshot_path = metadata / fmt::format("{}.snapshot.json", snapshot_version);
  state.snapshot = load_document(snapshot_path, "snapshot", snapshot_version);
  const std::int64_t targets_version =
      listed_version(state.snapshot, "targets.json", snapshot_path);
  state.targets = load_document(metadata / fmt::format("{}.targets.json", targets_version),
                                "targets", targets_version);
  if (!state.targets.signed_part().contains("targets") ||
      !state.targets.signed_part().at("targets").is_object()) {
    throw PublishError(fmt::format("{}: targets.json version {} lists no targets",
                                   metadata.string(), targets_version));
  }
  if (with_keys) load_keys(state);
  return state;
}

Document make_document(json signed_part, const std::vector<const tuf::PrivateKey*>& keys) {
  Document doc;
  doc.envelope = sign_metadata(std::move(signed_part), keys);
  doc.bytes = metadata_bytes(doc.envelope);
  return doc;
}

// Root `version` listing the active keys, signed by the active root key and
// `also_signed_by` (the previous root key after a rotation).
void write_root(State& state, std::int64_t version, Clock::time_point now,
                const tuf::PrivateKey* also_signed_by = nullptr) {
  std::map<Role, const tuf::PrivateKey*> keys;
  for (Role role : kRoles) keys[role] = &state.keys.at(role);
  std::vector<const tuf::PrivateKey*> signers = {&state.keys.at(Role::kRoot)};
  if (also_signed_by != nullptr) signers.push_back(also_signed_by);
  Document doc =
      make_document(root_signed(version, expiry_after(now, state.expiry.root), keys), signers);
  write_file_atomically(state.paths.metadata / fmt::format("{}.root.json", version), doc.bytes);
  write_file_atomically(state.paths.metadata / "root.json", doc.bytes);
  state.root = std::move(doc);
  state.root_copy_stale = false;
}

void write_targets(State& state, std::int64_t version, json targets, Clock::time_point now) {
  Document doc = make_document(
      targets_signed(version, expiry_after(now, state.expiry.targets), std::move(targets)),
      {&state.keys.at(Role::kTargets)});
  write_file_atomically(state.paths.metadata / fmt::format("{}.targets.json", version), doc.bytes);
  state.targets = std::move(doc);
}

void write_snapshot(State& state, std::int64_t version, Clock::time_point now, int days) {
  Document doc = make_document(snapshot_signed(version, expiry_after(now, days),
                                               state.targets.version(), state.targets.bytes),
                               {&state.keys.at(Role::kSnapshot)});
  write_file_atomically(state.paths.metadata / fmt::format("{}.snapshot.json", version), doc.bytes);
  state.snapshot = std::move(doc);
}

// Written last by every command: clients see the new state from here on.
void write_timestamp(State& state, std::int64_t version, Clock::time_point now, int days) {
  Document doc = make_document(timestamp_signed(version, expiry_after(now, days),
                                                state.snapshot.version(), state.snapshot.bytes),
                               {&state.keys.at(Role::kTimestamp)});
  write_file_atomically(state.paths.metadata / "timestamp.json", doc.bytes);
  state.timestamp = std::move(doc);
}

void write_snapshot_and_timestamp(State& state, Clock::time_point now,
                                  std::optional<int> days = std::nullopt) {
  write_snapshot(state, state.snapshot.version() + 1, now, days.value_or(state.expiry.snapshot));
  write_timestamp(state, state.timestamp.version() + 1, now, days.value_or(state.expiry.timestamp));
}

void bring_root_copy_up_to_date(State& state) {
  if (!state.root_copy_stale) return;
  write_file_atomically(state.paths.metadata / "root.json", state.root.bytes);
  state.root_copy_stale = false;
}

// Whether the active key of `role` signed `doc`. False after a rotation of
// that role's key until the role's metadata is signed again.
bool signed_by_active_key(const State& state, const Document& doc, Role role) {
  const tuf::PrivateKey& active = state.keys.at(role);
  const std::string keyid = active.keyid();
  const tuf::Key key = tuf::Key::from_json(keyid, active.public_json());
  const std::string message = tuf::canonical_json(doc.signed_part());
  for (const json& signature : doc.envelope.at("signatures")) {
    if (string_field(signature, "keyid") == keyid &&
        key.verify(string_field(signature, "sig"), message)) {
      return true;
    }
  }
  return false;
}

void resign_targets_if_key_changed(State& state, Clock::time_point now) {
  if (signed_by_active_key(state, state.targets, Role::kTargets)) return;
  write_targets(state, state.targets.version() + 1, state.targets.signed_part().at("targets"), now);
}

RepositoryStatus status_of(const State& state) {
  RepositoryStatus status;
  const json& root = state.root.signed_part();
  const std::pair<Role, const Document*> documents[] = {{Role::kRoot, &state.root},
                                                        {Role::kTargets, &state.targets},
                                                        {Role::kSnapshot, &state.snapshot},
                                                        {Role::kTimestamp, &state.timestamp}};
  for (const auto& [role, doc] : documents) {
    RoleState& entry = status.roles[role];
    entry.version = doc->version();
    entry.expires = doc->signed_part().at("expires").get<std::string>();
    const json& keyids = root.at("roles").at(std::string(role_name(role))).at("keyids");
    if (!keyids.empty()) entry.keyid = keyids.at(0).get<std::string>();
  }
  for (const auto& [name, entry] : state.targets.signed_part().at("targets").items()) {
    status.releases.push_back(name);
  }
  return status;
}

}  // namespace

RepositoryStatus init_repository(const fs::path& repo_dir, const InitOptions& options,
                                 Clock::time_point now) {
  for (Role role : kRoles) {
    check_days(options.expiry_days.of(role), fmt::format("expiry of {}", role_name(role)));
  }
  std::error_code ec;
  if (fs::exists(repo_dir, ec)) {
    if (!fs::is_directory(repo_dir, ec) || !fs::is_empty(repo_dir, ec)) {
      throw PublishError(
          fmt::format("{}: exists and is not an empty directory", repo_dir.string()));
    }
  } else if (!fs::create_directories(repo_dir, ec) && ec) {
    throw PublishError(
        fmt::format("{}: cannot create directory: {}", repo_dir.string(), ec.message()));
  }
  DirectoryLock lock(repo_dir);
  State state(repo_dir);
  state.expiry = options.expiry_days;
  make_directory(state.paths.keys, 0700);
  make_directory(state.paths.metadata, 0755);
  make_directory(state.paths.targets, 0755);
  write_file_atomically(state.paths.settings, settings_bytes(state.expiry));
  for (Role role : kRoles) {
    tuf::PrivateKey key = tuf::PrivateKey::generate(options.key_type);
    write_private_file(key_path(state.paths, role, key.keyid()), key.to_pem());
    state.keys.insert_or_assign(role, std::move(key));
  }
  write_root(state, 1, now);
  write_targets(state, 1, json::object(), now);
  write_snapshot(state, 1, now, state.expiry.snapshot);
  write_timestamp(state, 1, now, state.expiry.timestamp);
  return status_of(state);
}

AddResult add_release(const fs::path& repo_dir, const Release& release, Clock::time_point now) {
  const auto version = release_version(release.version);
  if (!version) throw PublishError(release_version_problem(release.version));
  for (std::size_t i = 0; i < release.changes.size(); ++i) {
    if (auto problem = change_text_problem(release.changes[i])) {
      throw PublishError(fmt::format("change {} {}", i + 1, *problem));
    }
  }
  const std::string archive_name = release.archive.filename().string();
  if (auto named = version_in_target_name(archive_name); named && *named != release.version) {
    throw PublishError(fmt::format("{}: the archive's name says version {}, not {}",
                                   release.archive.string(), *named, release.version));
  }

  DirectoryLock lock(repo_dir);
  State state = load_state(repo_dir, true);
  const std::string name = release_target_name(release.version);
  json targets = state.targets.signed_part().at("targets");
  for (const auto& [existing, entry] : targets.items()) {
    if (release::parse_release_target_name(existing, kAppName) == version) {
      throw PublishError(
          fmt::format("version {} is published already as {}", release.version, existing));
    }
  }

  AddResult result;
  result.target_name = name;
  const fs::path staged = staging_name(state.paths.targets, name);
  try {
    result.digest = copy_and_digest(release.archive, staged);
    result.ships_root_json = check_release_archive(staged, release.archive.string()).has_root_json;
  } catch (...) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    throw;
  }
  publish_under_names(staged, {state.paths.targets / (result.digest.sha256 + "." + name),
                               state.paths.targets / (result.digest.sha512 + "." + name)});
  targets[name] = target_entry(result.digest, release.changes);
  bring_root_copy_up_to_date(state);
  write_targets(state, state.targets.version() + 1, std::move(targets), now);
  write_snapshot_and_timestamp(state, now);
  result.status = status_of(state);
  return result;
}

RepositoryStatus refresh_repository(const fs::path& repo_dir, const RefreshOptions& options,
                                    Clock::time_point now) {
  if (options.days) check_days(*options.days, "refresh");
  DirectoryLock lock(repo_dir);
  State state = load_state(repo_dir, true);
  if (options.root) {
    write_root(state, state.root.version() + 1, now);
  } else {
    bring_root_copy_up_to_date(state);
  }
  if (options.targets) {
    write_targets(state, state.targets.version() + 1, state.targets.signed_part().at("targets"),
                  now);
  } else {
    resign_targets_if_key_changed(state, now);
  }
  write_snapshot_and_timestamp(state, now, options.days);
  return status_of(state);
}

RepositoryStatus rotate_keys(const fs::path& repo_dir, const RotateOptions& options,
                             Clock::time_point now) {
  if (options.roles.empty()) throw PublishError("rotate: no role given");
  const std::set<Role> roles(options.roles.begin(), options.roles.end());
  DirectoryLock lock(repo_dir);
  State state = load_state(repo_dir, true);
  const tuf::PrivateKey previous_root = state.keys.at(Role::kRoot);
  std::vector<fs::path> replaced;
  for (Role role : roles) {
    const tuf::PrivateKey& old_key = state.keys.at(role);
    tuf::PrivateKey key = tuf::PrivateKey::generate(options.key_type.value_or(old_key.type()));
    // The new key is on disk before any metadata names it.
    write_private_file(key_path(state.paths, role, key.keyid()), key.to_pem());
    replaced.push_back(key_path(state.paths, role, old_key.keyid()));
    state.keys.insert_or_assign(role, std::move(key));
  }
  write_root(state, state.root.version() + 1, now, &previous_root);
  resign_targets_if_key_changed(state, now);
  write_snapshot_and_timestamp(state, now);
  make_directory(state.paths.retired, 0700);
  for (const fs::path& old : replaced) {
    move_without_replacing(old, state.paths.retired / old.filename());
  }
  return status_of(state);
}

RepositoryStatus repository_status(const fs::path& repo_dir) {
  return status_of(load_state(repo_dir, false));
}

}  // namespace morvane_repo
