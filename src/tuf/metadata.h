#pragma once

// Typed, validated views of TUF metadata documents: root, timestamp, snapshot
// and targets (top-level or delegated), plus the checks that hang off them —
// threshold signature verification of a delegate, length and hash checks of
// the files they list, and the rules that map a target path to the delegated
// roles responsible for it.
//
// Parsing is strict: a document that is not JSON, or is JSON that breaks the
// metadata format (a missing or mistyped field, a float anywhere, a version
// below 1, a threshold below 1, a negative length, a spec_version whose major
// is not 1, a _type other than the one asked for), throws MetadataFormatError.
// Nothing hostile in the bytes can crash the parser or reach a signature check
// in a half-read state. Unknown fields are kept: signatures cover the
// canonical JSON of `signed` as received.
//
// All types here are plain values: immutable after parsing in practice, safe to
// read from several threads, cheap enough to copy.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tuf/digest.h"
#include "tuf/keys.h"

namespace tuf {

using TimePoint = std::chrono::system_clock::time_point;

// Expiry instants are held in whole seconds so that far-off dates such as
// 9999-12-31 stay representable.
using ExpiryTime = std::chrono::sys_seconds;

// Parses "YYYY-MM-DDTHH:MM:SSZ" (UTC, years 0001-9999, nothing else
// accepted). Throws MetadataFormatError.
[[nodiscard]] ExpiryTime parse_expires(std::string_view text);

struct Signature {
  std::string keyid;
  std::string sig;  // hex
};

// The fields every role's `signed` part carries.
struct SignedCommon {
  std::string type;  // "_type"
  std::string spec_version;
  std::uint64_t version = 0;  // >= 1
  ExpiryTime expires;

  // Expired when the reference time has reached `expires`.
  [[nodiscard]] bool is_expired(TimePoint reference_time) const {
    return std::chrono::floor<std::chrono::seconds>(reference_time) >= expires;
  }
};

// The keys and threshold a delegator assigns to a role.
struct RoleKeys {
  std::vector<std::string> keyids;
  std::uint64_t threshold = 1;  // >= 1
};

// Keyid -> key as listed in root or in a delegating targets role.
using KeyMap = std::map<std::string, Key>;

// Throws UnsignedMetadataError unless `role` has at least `role.threshold`
// distinct keys with a valid signature over `signed_bytes`. A key counts once
// however often the role lists its keyid, and two keyids with the same key
// material count once. Signatures by unknown keyids, bogus or empty ones are
// ignored, but two signatures under one keyid make the document invalid
// whatever the threshold. `role_name` only goes into the message.
void verify_threshold(std::string_view role_name, const KeyMap& keys, const RoleKeys& role,
                      std::string_view signed_bytes, const std::vector<Signature>& signatures);

// An entry of timestamp.meta or snapshot.meta.
struct MetaFile {
  std::uint64_t version = 0;  // >= 1
  std::optional<std::uint64_t> length;
  std::map<std::string, std::string> hashes;  // algorithm -> hex; may be empty

  // Throws LengthOrHashMismatchError.
  void verify_length_and_hashes(std::string_view data) const;
};

// An entry of targets.targets.
struct TargetFile {
  std::string path;
  std::uint64_t length = 0;
  std::map<std::string, std::string> hashes;  // algorithm -> hex; never empty
  std::optional<nlohmann::json> custom;

  // Throws LengthOrHashMismatchError.
  void verify_length_and_hashes(std::string_view data) const;
  [[nodiscard]] StreamVerifier verifier() const { return StreamVerifier(length, hashes); }
};

struct DelegatedRole {
  std::string name;
  RoleKeys keys;
  bool terminating = false;
  // Exactly one of the two is set.
  std::optional<std::vector<std::string>> paths;
  std::optional<std::vector<std::string>> path_hash_prefixes;

  [[nodiscard]] bool is_delegated_path(std::string_view target_path) const;
};

// Hash-bin delegation: 2^bit_length roles named name_prefix-<hex bin>, the bin
// of a target being the first bit_length bits of sha256(target path).
struct SuccinctRoles {
  RoleKeys keys;
  unsigned bit_length = 1;  // 1..32
  std::string name_prefix;

  [[nodiscard]] std::string role_for_target(std::string_view target_path) const;
  // True for exactly the 2^bit_length bin names.
  [[nodiscard]] bool is_delegated_role(std::string_view role_name) const;
  [[nodiscard]] std::uint64_t bin_count() const { return std::uint64_t{1} << bit_length; }
  [[nodiscard]] std::string bin_name(std::uint64_t bin) const;
};

struct Delegations {
  KeyMap keys;
  // Exactly one of `roles` (in the delegator's order) and `succinct_roles`.
  std::optional<std::vector<DelegatedRole>> roles;
  std::optional<SuccinctRoles> succinct_roles;

  struct Match {
    std::string name;
    bool terminating = false;
  };
  // The roles trusted for `target_path`, in the order they are to be searched.
  [[nodiscard]] std::vector<Match> roles_for_target(std::string_view target_path) const;
  // Keyids and threshold of `role_name`, if delegated here.
  [[nodiscard]] std::optional<RoleKeys> role_keys(std::string_view role_name) const;
};

struct Root : SignedCommon {
  static constexpr std::string_view kType = "root";
  bool consistent_snapshot = false;
  KeyMap keys;
  // Holds at least "root", "timestamp", "snapshot" and "targets".
  std::map<std::string, RoleKeys> roles;

  // Throws UnsignedMetadataError unless `role_name` (a top-level role) has
  // its threshold of valid signatures.
  void verify_delegate(std::string_view role_name, std::string_view signed_bytes,
                       const std::vector<Signature>& signatures) const;
};

struct Timestamp : SignedCommon {
  static constexpr std::string_view kType = "timestamp";
  MetaFile snapshot_meta;  // meta["snapshot.json"]
};

struct Snapshot : SignedCommon {
  static constexpr std::string_view kType = "snapshot";
  std::map<std::string, MetaFile> meta;  // "targets.json", "<role>.json"
};

struct Targets : SignedCommon {
  static constexpr std::string_view kType = "targets";
  std::map<std::string, TargetFile> targets;
  std::optional<Delegations> delegations;

  // Throws UsageError when `role_name` is not delegated here,
  // UnsignedMetadataError when its threshold is not met.
  void verify_delegate(std::string_view role_name, std::string_view signed_bytes,
                       const std::vector<Signature>& signatures) const;
};

// A signed metadata document: the typed `signed` part, the JSON it came from,
// its canonical bytes (what the signatures cover) and the signatures.
template <class T>
class Metadata {
 public:
  // Throws MetadataFormatError.
  [[nodiscard]] static Metadata from_bytes(std::string_view bytes);

  [[nodiscard]] const T& signed_data() const { return signed_; }
  [[nodiscard]] const nlohmann::json& signed_json() const { return *signed_json_; }
  [[nodiscard]] const std::string& signed_bytes() const { return *signed_bytes_; }
  [[nodiscard]] const std::vector<Signature>& signatures() const { return signatures_; }
  [[nodiscard]] const T* operator->() const { return &signed_; }

  // Throws UnsignedMetadataError (or UsageError, see Targets::verify_delegate)
  // unless `delegate` is signed to threshold for `role_name` by this
  // document's keys. Only for T = Root or Targets.
  template <class D>
  void verify_delegate(std::string_view role_name, const Metadata<D>& delegate) const {
    signed_.verify_delegate(role_name, delegate.signed_bytes(), delegate.signatures());
  }

 private:
  Metadata() = default;
  T signed_;
  std::shared_ptr<const nlohmann::json> signed_json_;
  std::shared_ptr<const std::string> signed_bytes_;
  std::vector<Signature> signatures_;
};

extern template class Metadata<Root>;
extern template class Metadata<Timestamp>;
extern template class Metadata<Snapshot>;
extern template class Metadata<Targets>;

}  // namespace tuf
