#pragma once

// The TUF documents that the publisher signs, built from values: the four
// top-level roles with one key each, consistent snapshots, and release
// targets. Pure functions over their arguments (the reference time is
// passed in); thread-safe.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/morvane-repo/files.h"
#include "tuf/keys.h"

namespace morvane_repo {

using Clock = std::chrono::system_clock;

enum class Role { kRoot, kTargets, kSnapshot, kTimestamp };
inline constexpr std::array<Role, 4> kRoles = {Role::kRoot, Role::kTargets, Role::kSnapshot,
                                               Role::kTimestamp};

[[nodiscard]] std::string_view role_name(Role role);
[[nodiscard]] std::optional<Role> role_from_name(std::string_view name);

// The TUF version the documents follow (their "spec_version").
inline constexpr std::string_view kSpecVersion = "1.0.31";

// `days` days after `now`, whole seconds, as TUF writes it: "2025-01-31T12:00:00Z".
[[nodiscard]] std::string expiry_after(Clock::time_point now, int days);

// The signed envelope {"signatures": [...], "signed": signed_part}: one
// signature per distinct key, each over the canonical JSON of signed_part.
[[nodiscard]] nlohmann::json sign_metadata(nlohmann::json signed_part,
                                           const std::vector<const tuf::PrivateKey*>& keys);

// The bytes written for a document: JSON indented by two spaces, keys sorted,
// non-ASCII characters as UTF-8, ending with a newline.
[[nodiscard]] std::string metadata_bytes(const nlohmann::json& envelope);

// Root: consistent snapshots on, each role trusting the one key given for it
// with threshold 1. `keys` must hold all four roles.
[[nodiscard]] nlohmann::json root_signed(std::int64_t version, const std::string& expires,
                                         const std::map<Role, const tuf::PrivateKey*>& keys);

// Targets: `targets` maps target names to target entries; no delegations.
[[nodiscard]] nlohmann::json targets_signed(std::int64_t version, const std::string& expires,
                                            nlohmann::json targets);

// The entry of one release archive: length, sha256 and sha512, and the
// change list under "custom".
[[nodiscard]] nlohmann::json target_entry(const FileDigest& digest,
                                          const std::vector<std::string>& changes);

// Snapshot listing targets.json with its version, length and sha256.
[[nodiscard]] nlohmann::json snapshot_signed(std::int64_t version, const std::string& expires,
                                             std::int64_t targets_version,
                                             std::string_view targets_bytes);

// Timestamp listing snapshot.json with its version, length and sha256.
[[nodiscard]] nlohmann::json timestamp_signed(std::int64_t version, const std::string& expires,
                                              std::int64_t snapshot_version,
                                              std::string_view snapshot_bytes);

}  // namespace morvane_repo
