#include "tools/morvane-repo/repository.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "release/archive.h"
#include "tools/morvane-repo/archive_check.h"
#include "tools/morvane-repo/release.h"
#include "tuf/canonical_json.h"
#include "tuf/errors.h"
#include "tuf/metadata.h"
#include "tuf/trusted_set.h"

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
// How far past the recorded root the scan for newer N.root.json files goes.
constexpr int kMaxNewerRoots = 1024;
constexpr const char* kSettingsFile = "morvane-repo.json";
constexpr const char* kRecordFile = "published.json";
constexpr const char* kPendingRootFile = "pending.root.json";
constexpr std::array<tuf::KeyType, 3> kKeyTypes = {tuf::KeyType::kEd25519, tuf::KeyType::kEcdsaP256,
                                                   tuf::KeyType::kRsaPss};

// Metadata is verified as at an instant before any of it expires: expiry is
// a separate question for the publisher (it renews what expires), so the
// client's checks run here for signatures, versions, lengths and hashes only.
const tuf::TimePoint kVerifyTime =
    std::chrono::sys_days{std::chrono::year{1900} / std::chrono::January / 1};

struct Paths {
  explicit Paths(const fs::path& repo)
      : dir(repo),
        keys(repo / "keys"),
        retired(keys / "retired"),
        metadata(repo / "metadata"),
        targets(repo / "targets"),
        settings(repo / kSettingsFile),
        record(repo / kRecordFile),
        pending_root(repo / kPendingRootFile) {}
  fs::path dir, keys, retired, metadata, targets, settings, record, pending_root;
};

// One metadata file: the parsed envelope and its exact bytes.
struct Document {
  json envelope;
  std::string bytes;

  [[nodiscard]] const json& signed_part() const { return envelope.at("signed"); }
  [[nodiscard]] std::int64_t version() const {
    return signed_part().at("version").get<std::int64_t>();
  }
  [[nodiscard]] std::string expires() const {
    return signed_part().at("expires").get<std::string>();
  }
};

// What the publisher last published, kept outside the served tree: the
// sha256 of every root version it published or verified, and the version and
// sha256 of the other roles' files.
struct Record {
  struct File {
    std::int64_t version = 0;
    std::string sha256;
  };
  std::map<std::int64_t, std::string> roots;
  std::map<Role, File> files;  // targets, snapshot, timestamp
};

// The repository as the last command left it, verified, and the private keys
// loaded for the command.
struct State {
  explicit State(const fs::path& dir) : paths(dir) {}
  Paths paths;
  ExpiryDays expiry;
  Record record;
  Document root;                      // the newest root of the verified chain
  std::int64_t anchor = 0;            // the newest root version in the record
  std::set<std::string> root_hashes;  // every root this repository published
  Document targets, snapshot, timestamp;
  bool root_copy_stale = false;          // root.json is not the newest root
  std::map<Role, tuf::PrivateKey> keys;  // targets, snapshot, timestamp as loaded
  std::vector<std::string> notes;
};

void check_days(int days, std::string_view what) {
  if (days < 1 || days > kMaxExpiryDays) {
    throw PublishError(fmt::format("{}: {} days is outside 1 to {}", what, days, kMaxExpiryDays));
  }
}

// Parses bytes that verified already; only the envelope's shape is checked.
Document parse_document(const fs::path& path, std::string bytes) {
  Document doc;
  doc.bytes = std::move(bytes);
  try {
    doc.envelope = json::parse(doc.bytes);
    (void)doc.version();
    (void)doc.expires();
  } catch (const json::exception& e) {
    throw PublishError(fmt::format("{}: not metadata ({})", path.string(), e.what()));
  }
  return doc;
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
  const std::string bytes = read_own_file(path, kMaxSmallFileBytes);
  try {
    const json settings = json::parse(bytes);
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

std::string record_bytes(const Record& record) {
  json roots = json::object();
  for (const auto& [version, sha256] : record.roots) roots[std::to_string(version)] = sha256;
  json doc = {{"roots", roots}};
  for (const auto& [role, file] : record.files) {
    doc[std::string(role_name(role))] = {{"version", file.version}, {"sha256", file.sha256}};
  }
  return doc.dump(2) + "\n";
}

Record read_record(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    throw PublishError(fmt::format(
        "{}: missing: morvane-repo keeps its record of what it published there and trusts "
        "nothing in metadata/ without it; restore it from a backup, or make it from a root you "
        "trust with 'morvane-repo adopt {} --trusted-root FILE'",
        path.string(), path.parent_path().string()));
  }
  const std::string bytes = read_own_file(path, kMaxMetadataBytes);
  Record record;
  try {
    const json doc = json::parse(bytes);
    for (const auto& [version, sha256] : doc.at("roots").items()) {
      const std::int64_t v = std::stoll(version);
      if (v < 1 || std::to_string(v) != version) throw PublishError("");
      record.roots[v] = sha256.get<std::string>();
    }
    for (Role role : {Role::kTargets, Role::kSnapshot, Role::kTimestamp}) {
      const json& file = doc.at(std::string(role_name(role)));
      record.files[role] = {file.at("version").get<std::int64_t>(),
                            file.at("sha256").get<std::string>()};
    }
  } catch (const std::exception&) {
    record.roots.clear();
  }
  if (record.roots.empty()) {
    throw PublishError(fmt::format("{}: not a record of published metadata", path.string()));
  }
  return record;
}

// Sets the record to the state's newest root and its targets, snapshot and
// timestamp files.
void update_record(State& state) {
  state.record.roots[state.root.version()] = digest_of(state.root.bytes).sha256;
  state.record.files[Role::kTargets] = {state.targets.version(),
                                        digest_of(state.targets.bytes).sha256};
  state.record.files[Role::kSnapshot] = {state.snapshot.version(),
                                         digest_of(state.snapshot.bytes).sha256};
  state.record.files[Role::kTimestamp] = {state.timestamp.version(),
                                          digest_of(state.timestamp.bytes).sha256};
}

// The record is the publisher's own file, like the keys: owner-only.
void write_record(State& state) {
  update_record(state);
  write_file_atomically(state.paths.record, record_bytes(state.record), 0600);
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
  if (auto type = tuf::key_type_of(keytype, scheme)) return *type;
  throw PublishError(fmt::format("root.json: key {} has an unsupported type", keyid));
}

fs::path key_path(const Paths& paths, Role role, std::string_view keyid) {
  return paths.keys / fmt::format("{}-{}.pem", role_name(role), keyid.substr(0, 16));
}

void check_key_mode(const fs::path& path) {
  if (const std::optional<unsigned> mode = mode_open_to_others(path)) {
    throw PublishError(
        fmt::format("{}: other users may access this key (mode {:04o}); make it "
                    "owner-only with chmod 600",
                    path.string(), *mode));
  }
}

tuf::PrivateKey load_key(const fs::path& path, tuf::KeyType type, const std::string& keyid,
                         Role role) {
  check_key_mode(path);
  const std::string pem = read_own_file(path, kMaxSmallFileBytes);
  std::optional<tuf::PrivateKey> key;
  try {
    key = tuf::PrivateKey::from_pem(pem, type);
  } catch (const std::exception&) {
    throw PublishError(
        fmt::format("{}: not a readable {} private key", path.string(), tuf::keytype_name(type)));
  }
  if (key->keyid() != keyid) {
    throw PublishError(
        fmt::format("{}: not the {} key that root.json lists", path.string(), role_name(role)));
  }
  return *key;
}

// A private key file of any supported type, given on the command line.
tuf::PrivateKey load_key_file(const fs::path& path) {
  check_key_mode(path);
  const std::string pem = read_own_file(path, kMaxSmallFileBytes);
  for (tuf::KeyType type : kKeyTypes) {
    try {
      return tuf::PrivateKey::from_pem(pem, type);
    } catch (const std::exception&) {
    }
  }
  throw PublishError(
      fmt::format("{}: not a readable ed25519, ecdsa or rsa private key", path.string()));
}

// Keyids and threshold of `role` in a root's signed part.
struct RootRole {
  std::vector<std::string> keyids;
  std::int64_t threshold = 1;
};

RootRole root_role(const json& root, Role role) {
  RootRole result;
  try {
    const json& entry = root.at("roles").at(std::string(role_name(role)));
    result.keyids = entry.at("keyids").get<std::vector<std::string>>();
    result.threshold = entry.at("threshold").get<std::int64_t>();
  } catch (const json::exception&) {
    throw PublishError(
        fmt::format("root.json: the {} role has no keyids and threshold", role_name(role)));
  }
  return result;
}

// Loads the private keys of the roles in `roles` (targets, snapshot,
// timestamp) that the newest root lists; each has one key, threshold 1.
void load_keys(State& state, std::initializer_list<Role> roles) {
  const fs::path root_path = state.paths.metadata / "root.json";
  const json& root = state.root.signed_part();
  for (Role role : roles) {
    if (state.keys.contains(role)) continue;
    const RootRole entry = root_role(root, role);
    if (entry.keyids.size() != 1 || entry.threshold != 1 ||
        !root.at("keys").contains(entry.keyids[0])) {
      throw PublishError(
          fmt::format("{}: the {} role must list exactly one known key with threshold 1",
                      root_path.string(), role_name(role)));
    }
    const std::string& keyid = entry.keyids[0];
    const tuf::KeyType type = key_type_of(root.at("keys").at(keyid), keyid);
    state.keys.insert_or_assign(role,
                                load_key(key_path(state.paths, role, keyid), type, keyid, role));
  }
}

// The root keys at hand for signing a root whose root role lists
// `wanted` keyids: those in keys/ and the files given. A file holding a key
// that is not wanted is refused.
std::vector<tuf::PrivateKey> root_signing_keys(const State& state,
                                               const std::set<std::string>& wanted,
                                               const std::vector<fs::path>& files) {
  std::vector<tuf::PrivateKey> keys;
  std::set<std::string> seen;
  for (const fs::path& file : files) {
    tuf::PrivateKey key = load_key_file(file);
    if (!wanted.contains(key.keyid())) {
      throw PublishError(
          fmt::format("{}: not a root key of the current or the next root version", file.string()));
    }
    if (seen.insert(key.keyid()).second) keys.push_back(std::move(key));
  }
  for (const std::string& keyid : wanted) {
    const fs::path path = key_path(state.paths, Role::kRoot, keyid);
    std::error_code ec;
    if (seen.contains(keyid) || !fs::exists(path, ec)) continue;
    tuf::PrivateKey key = load_key_file(path);
    if (key.keyid() != keyid) {
      throw PublishError(fmt::format("{}: not the root key its name says", path.string()));
    }
    seen.insert(keyid);
    keys.push_back(std::move(key));
  }
  return keys;
}

// Runs one verification step of the client on `path`, turning its refusal
// into a message naming the file.
template <class Step>
void verify_step(const fs::path& path, Step&& step) {
  try {
    step();
  } catch (const tuf::RepositoryError& e) {
    throw PublishError(fmt::format("{}: does not verify: {}", path.string(), e.what()));
  }
}

struct TopLevel {
  Document timestamp, snapshot, targets;
};

// timestamp.json → snapshot → targets as a client checks them, against the
// root `root_bytes`.
TopLevel verify_top_level(const Paths& paths, const std::string& root_bytes) {
  tuf::TrustedMetadataSet set(root_bytes, kVerifyTime);
  TopLevel top;
  const fs::path timestamp_path = paths.metadata / "timestamp.json";
  std::string bytes = read_file(timestamp_path, kMaxMetadataBytes);
  verify_step(timestamp_path, [&] { (void)set.update_timestamp(bytes); });
  top.timestamp = parse_document(timestamp_path, std::move(bytes));

  const auto snapshot_version = set.timestamp()->signed_data().snapshot_meta.version;
  const fs::path snapshot_path = paths.metadata / fmt::format("{}.snapshot.json", snapshot_version);
  bytes = read_file(snapshot_path, kMaxMetadataBytes);
  verify_step(snapshot_path, [&] { (void)set.update_snapshot(bytes); });
  top.snapshot = parse_document(snapshot_path, std::move(bytes));

  const auto& meta = set.snapshot()->signed_data().meta;
  const auto listed = meta.find("targets.json");
  if (listed == meta.end()) {
    throw PublishError(fmt::format("{}: does not list targets.json", snapshot_path.string()));
  }
  const fs::path targets_path =
      paths.metadata / fmt::format("{}.targets.json", listed->second.version);
  bytes = read_file(targets_path, kMaxMetadataBytes);
  verify_step(targets_path, [&] { (void)set.update_targets(bytes); });
  top.targets = parse_document(targets_path, std::move(bytes));
  if (set.targets()->signed_data().delegations) {
    throw PublishError(fmt::format("{}: delegates to other roles, which morvane-repo does not do",
                                   targets_path.string()));
  }
  return top;
}

fs::path file_of(const Paths& paths, Role role, std::int64_t version) {
  if (role == Role::kTimestamp) return paths.metadata / "timestamp.json";
  return paths.metadata / fmt::format("{}.{}.json", version, role_name(role));
}

void check_is_repository(const Paths& paths) {
  std::error_code ec;
  if (!fs::exists(paths.metadata / "root.json", ec)) {
    throw PublishError(
        fmt::format("{}: not a repository (no metadata/root.json)", paths.dir.string()));
  }
}

// Walks from `state.root`, which `chain` trusts, through each following
// N.root.json, each verified against the one before as a client verifies it;
// `state.root` ends as the newest, and each root is added to the record and
// to `root_hashes`.
void follow_root_chain(State& state, tuf::TrustedMetadataSet& chain) {
  std::error_code ec;
  for (int i = 0; i < kMaxNewerRoots; ++i) {
    const std::int64_t version = state.root.version() + 1;
    const fs::path next = state.paths.metadata / fmt::format("{}.root.json", version);
    if (!fs::exists(next, ec)) break;
    std::string bytes = read_file(next, kMaxMetadataBytes);
    try {
      (void)chain.update_root(bytes);
    } catch (const tuf::RepositoryError& e) {
      throw PublishError(fmt::format("{}: does not verify against root version {}: {}",
                                     next.string(), version - 1, e.what()));
    }
    state.root = parse_document(next, std::move(bytes));
    const std::string sha256 = digest_of(state.root.bytes).sha256;
    state.record.roots[state.root.version()] = sha256;
    state.root_hashes.insert(sha256);
  }
}

// root.json must be the newest root or an older one of `root_hashes`.
void check_root_copy(State& state) {
  const fs::path copy_path = state.paths.metadata / "root.json";
  const std::string copy = read_file(copy_path, kMaxMetadataBytes);
  if (copy == state.root.bytes) return;
  if (!state.root_hashes.contains(digest_of(copy).sha256)) {
    throw PublishError(
        fmt::format("{}: is not a root that morvane-repo published", copy_path.string()));
  }
  state.root_copy_stale = true;
}

// Reads the repository and verifies it; see the comment in repository.h.
State load_state(const fs::path& repo_dir) {
  State state(repo_dir);
  const fs::path& metadata = state.paths.metadata;
  check_is_repository(state.paths);
  state.expiry = read_settings(state.paths.settings);
  state.record = read_record(state.paths.record);
  for (const auto& [version, sha256] : state.record.roots) state.root_hashes.insert(sha256);

  // The trust anchor: the newest root this publisher recorded, byte for byte.
  const auto& [anchor_version, anchor_sha256] = *state.record.roots.rbegin();
  state.anchor = anchor_version;
  const fs::path anchor_path = metadata / fmt::format("{}.root.json", anchor_version);
  std::string bytes = read_file(anchor_path, kMaxMetadataBytes);
  if (digest_of(bytes).sha256 != anchor_sha256) {
    throw PublishError(fmt::format("{}: is not the root version {} that morvane-repo published",
                                   anchor_path.string(), anchor_version));
  }
  std::optional<tuf::TrustedMetadataSet> chain;
  verify_step(anchor_path, [&] { chain.emplace(bytes, kVerifyTime); });
  state.root = parse_document(anchor_path, std::move(bytes));
  const std::string anchor_bytes = state.root.bytes;

  // A rotation that stopped after writing N+1.root.json has published the
  // newer root already: it is the current root once it verifies against N.
  follow_root_chain(state, *chain);
  check_root_copy(state);

  // Timestamp, snapshot and targets verify against the newest root, or, when
  // a rotation stopped before signing them again, against the recorded one.
  TopLevel top;
  try {
    top = verify_top_level(state.paths, state.root.bytes);
  } catch (const PublishError&) {
    if (anchor_bytes == state.root.bytes) throw;
    try {
      top = verify_top_level(state.paths, anchor_bytes);
    } catch (const PublishError&) {
      top = verify_top_level(state.paths, state.root.bytes);  // throws the first refusal
    }
  }
  state.timestamp = std::move(top.timestamp);
  state.snapshot = std::move(top.snapshot);
  state.targets = std::move(top.targets);

  // No role older than, or different from, what was published last.
  for (const auto& [role, doc] :
       {std::pair{Role::kTimestamp, &state.timestamp}, std::pair{Role::kSnapshot, &state.snapshot},
        std::pair{Role::kTargets, &state.targets}}) {
    const Record::File& last = state.record.files.at(role);
    const fs::path path = file_of(state.paths, role, doc->version());
    if (doc->version() < last.version) {
      throw PublishError(
          fmt::format("{}: version {} is older than version {} that morvane-repo published",
                      path.string(), doc->version(), last.version));
    }
    if (doc->version() == last.version && digest_of(doc->bytes).sha256 != last.sha256) {
      throw PublishError(fmt::format("{}: is not the version {} that morvane-repo published",
                                     path.string(), last.version));
    }
  }
  return state;
}

Document make_document(json signed_part, const std::vector<const tuf::PrivateKey*>& keys) {
  Document doc;
  doc.envelope = sign_metadata(std::move(signed_part), keys);
  doc.bytes = metadata_bytes(doc.envelope);
  return doc;
}

// Whether the newest root's key for `role` signed `doc` to threshold. False
// after a rotation of that role's key until the role's metadata is signed
// again.
bool signed_by_current_key(const State& state, const Document& doc, Role role) {
  const auto root = tuf::Metadata<tuf::Root>::from_bytes(state.root.bytes);
  try {
    const auto targets = tuf::Metadata<tuf::Targets>::from_bytes(doc.bytes);
    root.verify_delegate(role_name(role), targets);
  } catch (const tuf::RepositoryError&) {
    return false;
  }
  return true;
}

void write_targets(State& state, std::int64_t version, json targets, Clock::time_point now) {
  load_keys(state, {Role::kTargets});
  Document doc = make_document(
      targets_signed(version, expiry_after(now, state.expiry.targets), std::move(targets)),
      {&state.keys.at(Role::kTargets)});
  write_file_atomically(state.paths.metadata / fmt::format("{}.targets.json", version), doc.bytes);
  state.targets = std::move(doc);
}

void write_snapshot(State& state, std::int64_t version, Clock::time_point now, int days) {
  load_keys(state, {Role::kSnapshot});
  Document doc = make_document(snapshot_signed(version, expiry_after(now, days),
                                               state.targets.version(), state.targets.bytes),
                               {&state.keys.at(Role::kSnapshot)});
  write_file_atomically(state.paths.metadata / fmt::format("{}.snapshot.json", version), doc.bytes);
  state.snapshot = std::move(doc);
}

// Written last by every command: clients see the new state from here on.
void write_timestamp(State& state, std::int64_t version, Clock::time_point now, int days) {
  load_keys(state, {Role::kTimestamp});
  Document doc = make_document(timestamp_signed(version, expiry_after(now, days),
                                                state.snapshot.version(), state.snapshot.bytes),
                               {&state.keys.at(Role::kTimestamp)});
  write_file_atomically(state.paths.metadata / "timestamp.json", doc.bytes);
  state.timestamp = std::move(doc);
}

// Moves key files in keys/ that neither the newest root nor a pending one
// lists for their role to keys/retired/, and says so.
void retire_unlisted_keys(State& state) {
  std::set<std::string> listed;
  const auto add_listed = [&](const json& root) {
    for (Role role : kRoles) {
      for (const std::string& keyid : root_role(root, role).keyids) {
        listed.insert(key_path(state.paths, role, keyid).filename().string());
      }
    }
  };
  add_listed(state.root.signed_part());
  std::error_code ec;
  if (fs::exists(state.paths.pending_root, ec)) {
    try {
      add_listed(
          json::parse(read_own_file(state.paths.pending_root, kMaxMetadataBytes)).at("signed"));
    } catch (const std::exception&) {
      return;  // keep every key while a pending root cannot be read
    }
  }
  std::vector<fs::path> unlisted;
  for (const auto& entry : fs::directory_iterator(state.paths.keys, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !name.ends_with(".pem") || listed.contains(name)) continue;
    const auto dash = name.find('-');
    if (dash == std::string::npos || !role_from_name(name.substr(0, dash))) continue;
    unlisted.push_back(entry.path());
  }
  if (unlisted.empty()) return;
  make_directory(state.paths.retired, 0700);
  std::sort(unlisted.begin(), unlisted.end());
  for (const fs::path& old : unlisted) {
    move_without_replacing(old, state.paths.retired / old.filename());
    state.notes.push_back(fmt::format("Retired {}: root version {} no longer lists it; moved to {}",
                                      old.filename().string(), state.root.version(),
                                      (state.paths.retired / old.filename()).string()));
  }
}

// Brings the rest up to date with the newest root and writes the record:
// root.json, targets when its key changed (or `resign_targets`), snapshot and
// timestamp, and the retirement of keys no root lists.
void finish_command(State& state, Clock::time_point now, bool resign_targets = false,
                    std::optional<int> days = std::nullopt) {
  if (state.root_copy_stale) {
    write_file_atomically(state.paths.metadata / "root.json", state.root.bytes);
    state.root_copy_stale = false;
  }
  if (resign_targets || !signed_by_current_key(state, state.targets, Role::kTargets)) {
    write_targets(state, state.targets.version() + 1, state.targets.signed_part().at("targets"),
                  now);
  }
  write_snapshot(state, state.snapshot.version() + 1, now, days.value_or(state.expiry.snapshot));
  write_timestamp(state, state.timestamp.version() + 1, now, days.value_or(state.expiry.timestamp));
  write_record(state);
  retire_unlisted_keys(state);
}

// Distinct keys of `role_entry` (from `root`, a signed part) with a valid
// signature in `envelope`.
std::size_t count_signatures(const json& root, const RootRole& role_entry, const json& envelope) {
  const std::string message = tuf::canonical_json(envelope.at("signed"));
  std::set<std::string> good;
  for (const json& signature : envelope.at("signatures")) {
    const std::string keyid = string_field(signature, "keyid");
    if (std::find(role_entry.keyids.begin(), role_entry.keyids.end(), keyid) ==
            role_entry.keyids.end() ||
        !root.at("keys").contains(keyid)) {
      continue;
    }
    const tuf::Key key = tuf::Key::from_json(keyid, root.at("keys").at(keyid));
    if (key.verify(string_field(signature, "sig"), message)) good.insert(keyid);
  }
  return good.size();
}

// Signs `envelope` (a root) with each of `keys` that has not signed it yet.
void add_signatures(json& envelope, const std::vector<tuf::PrivateKey>& keys) {
  const std::string message = tuf::canonical_json(envelope.at("signed"));
  json& signatures = envelope.at("signatures");
  for (const tuf::PrivateKey& key : keys) {
    const std::string keyid = key.keyid();
    const bool present = std::any_of(signatures.begin(), signatures.end(), [&](const json& s) {
      return string_field(s, "keyid") == keyid;
    });
    if (!present) signatures.push_back({{"keyid", keyid}, {"sig", key.sign_hex(message)}});
  }
}

// What a waiting root version lists and which signatures it still needs, for
// the people who are to sign it.
void add_pending_notes(State& state, const json& envelope) {
  const json& old_root = state.root.signed_part();
  const json& new_root = envelope.at("signed");
  const RootRole old_role = root_role(old_root, Role::kRoot);
  const RootRole new_role = root_role(new_root, Role::kRoot);
  const std::int64_t version = new_root.at("version").get<std::int64_t>();
  std::string lists = fmt::format("Root version {} lists", version);
  for (Role role : kRoles) {
    const RootRole entry = root_role(new_root, role);
    std::string keys;
    for (const std::string& keyid : entry.keyids) {
      keys += (keys.empty() ? "" : ", ") + keyid.substr(0, 16);
    }
    lists +=
        fmt::format("{} {} key{} {}{}", role == Role::kRoot ? "" : ";", role_name(role),
                    entry.keyids.size() == 1 ? "" : "s", keys,
                    entry.threshold == 1 ? "" : fmt::format(" (threshold {})", entry.threshold));
  }
  state.notes.push_back(
      fmt::format("{}; it expires at {}", lists, string_field(new_root, "expires")));
  state.notes.push_back(fmt::format(
      "Root version {} waits in {} for signatures: it has {} of the {} that root version {} "
      "requires and {} of its own {}; add them with 'morvane-repo sign {} --key FILE'",
      version, state.paths.pending_root.string(), count_signatures(old_root, old_role, envelope),
      old_role.threshold, state.root.version(), count_signatures(new_root, new_role, envelope),
      new_role.threshold, state.paths.dir.string()));
}

// Publishes the root `envelope` (version N+1) when a client trusting root N
// would accept it; otherwise leaves it in pending.root.json and says what it
// still needs. Returns whether it was published.
bool publish_or_keep_pending(State& state, json envelope) {
  Document next;
  next.envelope = std::move(envelope);
  next.bytes = metadata_bytes(next.envelope);
  const std::int64_t version = next.version();
  try {
    tuf::TrustedMetadataSet set(state.root.bytes, kVerifyTime);
    (void)set.update_root(next.bytes);
  } catch (const tuf::RepositoryError&) {
    write_file_atomically(state.paths.pending_root, next.bytes, 0600);
    add_pending_notes(state, next.envelope);
    return false;
  }
  write_file_atomically(state.paths.metadata / fmt::format("{}.root.json", version), next.bytes);
  write_file_atomically(state.paths.metadata / "root.json", next.bytes);
  state.root = std::move(next);
  state.root_copy_stale = false;
  state.root_hashes.insert(digest_of(state.root.bytes).sha256);
  std::error_code ec;
  fs::remove(state.paths.pending_root, ec);
  return true;
}

// Root N+1 from `signed_part`, signed with the root keys at hand (those of
// root N and of N+1 in keys/, and `key_files`); published when it has enough
// signatures.
bool prepare_root(State& state, json signed_part, const std::vector<fs::path>& key_files) {
  std::set<std::string> wanted;
  for (const std::string& keyid : root_role(state.root.signed_part(), Role::kRoot).keyids) {
    wanted.insert(keyid);
  }
  for (const std::string& keyid : root_role(signed_part, Role::kRoot).keyids) {
    wanted.insert(keyid);
  }
  const std::vector<tuf::PrivateKey> keys = root_signing_keys(state, wanted, key_files);
  json envelope = {{"signatures", json::array()}, {"signed", std::move(signed_part)}};
  add_signatures(envelope, keys);
  return publish_or_keep_pending(state, std::move(envelope));
}

// The newest root's signed part as version N+1 with a new expiry date.
json next_root_signed(const State& state, Clock::time_point now) {
  json next = state.root.signed_part();
  next["version"] = state.root.version() + 1;
  next["expires"] = expiry_after(now, state.expiry.root);
  return next;
}

// Lists `keys` as `role`'s keys with `threshold`, dropping keys no role lists
// any more.
void set_role_keys(json& root, Role role, const std::vector<const tuf::PrivateKey*>& keys,
                   std::int64_t threshold) {
  json keyids = json::array();
  for (const tuf::PrivateKey* key : keys) {
    const std::string keyid = key->keyid();
    root["keys"][keyid] = key->public_json();
    if (std::find(keyids.begin(), keyids.end(), keyid) == keyids.end()) keyids.push_back(keyid);
  }
  root["roles"][std::string(role_name(role))] = {{"keyids", keyids}, {"threshold", threshold}};
  std::set<std::string> used;
  for (Role r : kRoles) {
    for (const std::string& keyid : root_role(root, r).keyids) used.insert(keyid);
  }
  for (auto it = root["keys"].begin(); it != root["keys"].end();) {
    it = used.contains(it.key()) ? std::next(it) : root["keys"].erase(it);
  }
}

std::string expiry_warning(Role role, const std::string& expires, int period_days,
                           Clock::time_point now) {
  const auto when = tuf::parse_expires(expires);
  const auto left = when - std::chrono::floor<std::chrono::seconds>(now);
  const std::string file = fmt::format("{}.json", role_name(role));
  if (left <= std::chrono::seconds(0)) {
    return fmt::format("{} expired at {}; clients refuse the repository", file, expires);
  }
  if (left < std::chrono::days(period_days) / kExpiryWarningDivisor) {
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(left).count();
    return fmt::format("{} expires at {}, in {} hours", file, expires, hours);
  }
  return {};
}

RepositoryStatus status_of(State& state, Clock::time_point now) {
  RepositoryStatus status;
  const json& root = state.root.signed_part();
  const std::pair<Role, const Document*> documents[] = {{Role::kRoot, &state.root},
                                                        {Role::kTargets, &state.targets},
                                                        {Role::kSnapshot, &state.snapshot},
                                                        {Role::kTimestamp, &state.timestamp}};
  for (const auto& [role, doc] : documents) {
    RoleState& entry = status.roles[role];
    entry.version = doc->version();
    entry.expires = doc->expires();
    const std::vector<std::string> keyids = root_role(root, role).keyids;
    if (!keyids.empty()) entry.keyid = keyids.at(0);
    std::string warning = expiry_warning(role, entry.expires, state.expiry.of(role), now);
    if (!warning.empty()) status.warnings.push_back(std::move(warning));
  }
  for (const auto& [name, entry] : state.targets.signed_part().at("targets").items()) {
    status.releases.push_back(name);
  }
  status.notes = std::move(state.notes);
  return status;
}

// Refuses a refresh that would leave a repository no client accepts: root or
// targets expired, or expiring before the new timestamp.
void check_not_outlived(const Document& doc, Role role, const std::string& timestamp_expires,
                        std::string_view renew) {
  if (tuf::parse_expires(doc.expires()) > tuf::parse_expires(timestamp_expires)) return;
  throw PublishError(fmt::format(
      "{}.json (version {}) expires at {}, not after the new timestamp would ({}); renew it "
      "with {}",
      role_name(role), doc.version(), doc.expires(), timestamp_expires, renew));
}

// The shipped root of a release archive must be one this repository published.
void check_shipped_root(const State& state, const std::string& root_json, const Release& release) {
  if (state.root_hashes.contains(digest_of(root_json).sha256)) return;
  throw PublishError(
      fmt::format("{}: its root.json is not a root that this repository published; pack {} instead",
                  release.archive.string(), (state.paths.metadata / "root.json").string()));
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
  } else {
    make_directories(repo_dir, 0755);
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
  std::map<Role, const tuf::PrivateKey*> keys;
  for (Role role : kRoles) keys[role] = &state.keys.at(role);
  state.root = make_document(root_signed(1, expiry_after(now, state.expiry.root), keys),
                             {&state.keys.at(Role::kRoot)});
  write_file_atomically(state.paths.metadata / "1.root.json", state.root.bytes);
  write_file_atomically(state.paths.metadata / "root.json", state.root.bytes);
  write_targets(state, 1, json::object(), now);
  write_snapshot(state, 1, now, state.expiry.snapshot);
  write_timestamp(state, 1, now, state.expiry.timestamp);
  write_record(state);
  return status_of(state, now);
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
  State state = load_state(repo_dir);
  check_not_outlived(state.root, Role::kRoot, expiry_after(now, state.expiry.timestamp),
                     "'morvane-repo refresh --root'");
  const std::string name = release_target_name(release.version);
  json targets = state.targets.signed_part().at("targets");
  for (const auto& [existing, entry] : targets.items()) {
    if (release::parse_release_target_name(existing, kAppName) == version) {
      throw PublishError(
          fmt::format("version {} is published already as {}", release.version, existing));
    }
  }
  load_keys(state, {Role::kTargets, Role::kSnapshot, Role::kTimestamp});

  AddResult result;
  result.target_name = name;
  const fs::path staged = staging_name(state.paths.targets, name);
  try {
    result.digest = copy_and_digest(release.archive, staged);
    const ArchiveSummary summary = check_release_archive(staged, release.archive.string());
    result.ships_root_json = summary.root_json.has_value();
    if (summary.root_json) check_shipped_root(state, *summary.root_json, release);
    // What the Debian package's maintainer script takes for the release an
    // installation holds.
    if (summary.version_file && *summary.version_file != release.version + "\n") {
      throw PublishError(fmt::format(
          "{}: its file \"{}\" does not hold the version {} and a line end; pack the tree of a "
          "build as {} (the release-tree target)",
          release.archive.string(), release::kVersionFileName, release.version, release.version));
    }
  } catch (...) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    throw;
  }
  publish_under_names(staged, {state.paths.targets / (result.digest.sha256 + "." + name),
                               state.paths.targets / (result.digest.sha512 + "." + name)});
  targets[name] = target_entry(result.digest, release.changes);
  write_targets(state, state.targets.version() + 1, std::move(targets), now);
  finish_command(state, now);
  result.status = status_of(state, now);
  return result;
}

RepositoryStatus refresh_repository(const fs::path& repo_dir, const RefreshOptions& options,
                                    Clock::time_point now) {
  if (options.days) check_days(*options.days, "refresh");
  DirectoryLock lock(repo_dir);
  State state = load_state(repo_dir);
  const std::string timestamp_expires =
      expiry_after(now, options.days.value_or(state.expiry.timestamp));
  if (!options.root) {
    check_not_outlived(state.root, Role::kRoot, timestamp_expires, "'morvane-repo refresh --root'");
  }
  if (!options.targets) {
    check_not_outlived(state.targets, Role::kTargets, timestamp_expires,
                       "'morvane-repo refresh --targets'");
  }
  load_keys(state, {Role::kSnapshot, Role::kTimestamp});
  if (options.targets) load_keys(state, {Role::kTargets});
  if (options.root && !prepare_root(state, next_root_signed(state, now), options.key_files)) {
    check_not_outlived(state.root, Role::kRoot, timestamp_expires,
                       "'morvane-repo sign' on the pending root");
  }
  finish_command(state, now, options.targets, options.days);
  return status_of(state, now);
}

RepositoryStatus rotate_keys(const fs::path& repo_dir, const RotateOptions& options,
                             Clock::time_point now) {
  if (options.roles.empty()) throw PublishError("rotate: no role given");
  const std::set<Role> roles(options.roles.begin(), options.roles.end());
  if ((!options.root_key_files.empty() || options.root_threshold) && !roles.contains(Role::kRoot)) {
    throw PublishError("rotate: new root keys and a root threshold need --role root");
  }
  const std::size_t root_keys = options.root_key_files.empty() ? 1 : options.root_key_files.size();
  const std::int64_t root_threshold = options.root_threshold.value_or(1);
  if (root_threshold < 1 || root_threshold > static_cast<std::int64_t>(root_keys)) {
    throw PublishError(fmt::format("rotate: a root threshold of {} with {} root key(s)",
                                   root_threshold, root_keys));
  }
  DirectoryLock lock(repo_dir);
  State state = load_state(repo_dir);
  json next = next_root_signed(state, now);
  std::vector<tuf::PrivateKey> new_keys;  // kept alive while `next` is built
  new_keys.reserve(4 + options.root_key_files.size());
  for (Role role : roles) {
    std::vector<const tuf::PrivateKey*> role_keys;
    if (role == Role::kRoot && !options.root_key_files.empty()) {
      for (const fs::path& file : options.root_key_files) {
        new_keys.push_back(load_key_file(file));
        role_keys.push_back(&new_keys.back());
      }
    } else {
      const RootRole old_entry = root_role(state.root.signed_part(), role);
      tuf::KeyType type = tuf::KeyType::kEd25519;
      if (options.key_type) {
        type = *options.key_type;
      } else if (!old_entry.keyids.empty()) {
        type = key_type_of(state.root.signed_part().at("keys").at(old_entry.keyids[0]),
                           old_entry.keyids[0]);
      }
      new_keys.push_back(tuf::PrivateKey::generate(type));
      // The new key is on disk before any metadata names it.
      write_private_file(key_path(state.paths, role, new_keys.back().keyid()),
                         new_keys.back().to_pem());
      role_keys.push_back(&new_keys.back());
    }
    set_role_keys(next, role, role_keys, role == Role::kRoot ? root_threshold : 1);
  }
  std::vector<fs::path> signing_files = options.key_files;
  signing_files.insert(signing_files.end(), options.root_key_files.begin(),
                       options.root_key_files.end());
  if (prepare_root(state, std::move(next), signing_files)) finish_command(state, now);
  return status_of(state, now);
}

RepositoryStatus sign_root(const fs::path& repo_dir, const SignOptions& options,
                           Clock::time_point now) {
  DirectoryLock lock(repo_dir);
  State state = load_state(repo_dir);
  const fs::path& pending_path = state.paths.pending_root;
  std::error_code ec;
  if (!fs::exists(pending_path, ec)) {
    throw PublishError(fmt::format("{}: no root version waits for signatures (no {})",
                                   repo_dir.string(), kPendingRootFile));
  }
  json envelope;
  try {
    envelope = json::parse(read_own_file(pending_path, kMaxMetadataBytes));
    (void)tuf::Metadata<tuf::Root>::from_bytes(envelope.dump());
  } catch (const std::exception&) {
    throw PublishError(fmt::format("{}: not root metadata", pending_path.string()));
  }
  const auto version = envelope.at("signed").at("version").get<std::int64_t>();
  if (version != state.root.version() + 1) {
    throw PublishError(fmt::format(
        "{}: prepares root version {}, but the current root is version {}; prepare it again",
        pending_path.string(), version, state.root.version()));
  }
  std::set<std::string> wanted;
  for (const json* root :
       {&state.root.signed_part(), static_cast<const json*>(&envelope.at("signed"))}) {
    for (const std::string& keyid : root_role(*root, Role::kRoot).keyids) wanted.insert(keyid);
  }
  add_signatures(envelope, root_signing_keys(state, wanted, options.key_files));
  if (publish_or_keep_pending(state, std::move(envelope))) finish_command(state, now);
  return status_of(state, now);
}

AdoptResult adopt_repository(const fs::path& repo_dir, const fs::path& trusted_root,
                             Clock::time_point now) {
  DirectoryLock lock(repo_dir);
  State state(repo_dir);
  check_is_repository(state.paths);
  state.expiry = read_settings(state.paths.settings);

  // The trusted root must verify by itself and be one of the served roots,
  // byte for byte.
  std::string bytes = read_own_file(trusted_root, kMaxMetadataBytes);
  std::optional<tuf::TrustedMetadataSet> chain;
  verify_step(trusted_root, [&] { chain.emplace(bytes, kVerifyTime); });
  state.root = parse_document(trusted_root, std::move(bytes));
  AdoptResult result;
  result.trusted_version = state.root.version();
  const fs::path served =
      state.paths.metadata / fmt::format("{}.root.json", result.trusted_version);
  std::error_code ec;
  if (!fs::exists(served, ec)) {
    throw PublishError(fmt::format("{}: is root version {}, but the repository has no {}",
                                   trusted_root.string(), result.trusted_version, served.string()));
  }
  if (read_file(served, kMaxMetadataBytes) != state.root.bytes) {
    throw PublishError(fmt::format("{}: is root version {}, but {} is another file",
                                   trusted_root.string(), result.trusted_version, served.string()));
  }
  const std::string sha256 = digest_of(state.root.bytes).sha256;
  state.record.roots[result.trusted_version] = sha256;
  state.root_hashes.insert(sha256);

  follow_root_chain(state, *chain);
  check_root_copy(state);
  TopLevel top = verify_top_level(state.paths, state.root.bytes);
  state.timestamp = std::move(top.timestamp);
  state.snapshot = std::move(top.snapshot);
  state.targets = std::move(top.targets);
  update_record(state);

  const std::string record = record_bytes(state.record);
  if (fs::exists(state.paths.record, ec)) {
    if (read_own_file(state.paths.record, kMaxMetadataBytes) != record) {
      throw PublishError(fmt::format(
          "{}: exists already and differs from the record made from {}; adopt only makes the "
          "record of a repository that has none",
          state.paths.record.string(), trusted_root.string()));
    }
    result.recorded_already = true;
  } else {
    write_file_atomically(state.paths.record, record, 0600);
  }
  result.status = status_of(state, now);
  return result;
}

RepositoryStatus repository_status(const fs::path& repo_dir, Clock::time_point now) {
  State state = load_state(repo_dir);
  std::error_code ec;
  if (fs::exists(state.paths.pending_root, ec)) {
    try {
      const json envelope = json::parse(read_own_file(state.paths.pending_root, kMaxMetadataBytes));
      (void)tuf::Metadata<tuf::Root>::from_bytes(envelope.dump());
      add_pending_notes(state, envelope);
    } catch (const std::exception&) {
      state.notes.push_back(
          fmt::format("{}: not root metadata", state.paths.pending_root.string()));
    }
  }
  return status_of(state, now);
}

}  // namespace morvane_repo
