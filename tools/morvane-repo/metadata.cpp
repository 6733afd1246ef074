#include "tools/morvane-repo/metadata.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "tuf/canonical_json.h"

namespace morvane_repo {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 4> kRoleNames = {"root", "targets", "snapshot", "timestamp"};

json common_fields(std::string_view type, std::int64_t version, const std::string& expires) {
  return {
      {"_type", type}, {"spec_version", kSpecVersion}, {"version", version}, {"expires", expires}};
}

json meta_file(std::int64_t version, std::string_view bytes) {
  const FileDigest digest = digest_of(bytes);
  return {{"version", version}, {"length", digest.length}, {"hashes", {{"sha256", digest.sha256}}}};
}

}  // namespace

std::string_view role_name(Role role) {
  return kRoleNames[static_cast<std::size_t>(role)];
}

std::optional<Role> role_from_name(std::string_view name) {
  for (Role role : kRoles) {
    if (role_name(role) == name) return role;
  }
  return std::nullopt;
}

std::string expiry_after(Clock::time_point now, int days) {
  const auto when = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::days(days);
  const auto day = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{when - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

json sign_metadata(json signed_part, const std::vector<const tuf::PrivateKey*>& keys) {
  const std::string message = tuf::canonical_json(signed_part);
  json signatures = json::array();
  std::set<std::string> seen;
  for (const tuf::PrivateKey* key : keys) {
    std::string keyid = key->keyid();
    if (!seen.insert(keyid).second) continue;
    signatures.push_back({{"keyid", std::move(keyid)}, {"sig", key->sign_hex(message)}});
  }
  return {{"signatures", std::move(signatures)}, {"signed", std::move(signed_part)}};
}

std::string metadata_bytes(const json& envelope) {
  return envelope.dump(2) + "\n";
}

json root_signed(std::int64_t version, const std::string& expires,
                 const std::map<Role, const tuf::PrivateKey*>& keys) {
  json doc = common_fields("root", version, expires);
  doc["consistent_snapshot"] = true;
  doc["keys"] = json::object();
  doc["roles"] = json::object();
  for (Role role : kRoles) {
    const tuf::PrivateKey& key = *keys.at(role);
    const std::string keyid = key.keyid();
    doc["keys"][keyid] = key.public_json();
    doc["roles"][std::string(role_name(role))] = {{"keyids", json::array({keyid})},
                                                  {"threshold", 1}};
  }
  return doc;
}

json targets_signed(std::int64_t version, const std::string& expires, json targets) {
  json doc = common_fields("targets", version, expires);
  doc["targets"] = targets.is_null() ? json::object() : std::move(targets);
  return doc;
}

json target_entry(const FileDigest& digest, const std::vector<std::string>& changes) {
  return {{"length", digest.length},
          {"hashes", {{"sha256", digest.sha256}, {"sha512", digest.sha512}}},
          {"custom", {{"changes", changes}}}};
}

json snapshot_signed(std::int64_t version, const std::string& expires, std::int64_t targets_version,
                     std::string_view targets_bytes) {
  json doc = common_fields("snapshot", version, expires);
  doc["meta"] = {{"targets.json", meta_file(targets_version, targets_bytes)}};
  return doc;
}

json timestamp_signed(std::int64_t version, const std::string& expires,
                      std::int64_t snapshot_version, std::string_view snapshot_bytes) {
  json doc = common_fields("timestamp", version, expires);
  doc["meta"] = {{"snapshot.json", meta_file(snapshot_version, snapshot_bytes)}};
  return doc;
}

}  // namespace morvane_repo
