#include "tuf/metadata.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "json/bounded_json.h"
#include "tuf/canonical_json.h"
#include "tuf/digest.h"
#include "tuf/errors.h"
#include "tuf/pattern.h"

namespace tuf {
namespace {

using json = nlohmann::json;

// Deeper nesting than any metadata needs; bounds the recursion of everything
// that walks a parsed document.
constexpr std::size_t kMaxJsonDepth = 64;

constexpr std::array<std::string_view, 4> kTopLevelRoles = {"root", "timestamp", "snapshot",
                                                            "targets"};

bool is_top_level_role(std::string_view name) {
  return std::find(kTopLevelRoles.begin(), kTopLevelRoles.end(), name) != kTopLevelRoles.end();
}

[[noreturn]] void format_error(const std::string& where, const std::string& what) {
  throw MetadataFormatError(where + ": " + what);
}

const json& member(const json& object, const char* name, const std::string& where) {
  auto it = object.find(name);
  if (it == object.end()) format_error(where, std::string("missing \"") + name + "\"");
  return *it;
}

const json& object_member(const json& object, const char* name, const std::string& where) {
  const json& value = member(object, name, where);
  if (!value.is_object()) format_error(where + "." + name, "expected an object");
  return value;
}

const json& array_member(const json& object, const char* name, const std::string& where) {
  const json& value = member(object, name, where);
  if (!value.is_array()) format_error(where + "." + name, "expected an array");
  return value;
}

std::string string_value(const json& value, const std::string& where) {
  if (!value.is_string()) format_error(where, "expected a string");
  return value.get<std::string>();
}

std::string string_member(const json& object, const char* name, const std::string& where) {
  return string_value(member(object, name, where), where + "." + name);
}

std::uint64_t uint_value(const json& value, const std::string& where) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) format_error(where, "must not be negative");
  format_error(where, "expected an integer");
}

std::uint64_t uint_member(const json& object, const char* name, const std::string& where) {
  return uint_value(member(object, name, where), where + "." + name);
}

bool bool_member(const json& object, const char* name, const std::string& where) {
  const json& value = member(object, name, where);
  if (!value.is_boolean()) format_error(where + "." + name, "expected true or false");
  return value.get<bool>();
}

std::vector<std::string> string_list(const json& value, const std::string& where) {
  if (!value.is_array()) format_error(where, "expected an array");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) out.push_back(string_value(element, where + "[]"));
  return out;
}

std::uint64_t positive_version(const json& object, const std::string& where) {
  std::uint64_t version = uint_member(object, "version", where);
  if (version < 1) format_error(where + ".version", "must be at least 1");
  return version;
}

RoleKeys parse_role_keys(const json& object, const std::string& where) {
  RoleKeys role;
  role.keyids = string_list(member(object, "keyids", where), where + ".keyids");
  role.threshold = uint_member(object, "threshold", where);
  if (role.threshold < 1) format_error(where + ".threshold", "must be at least 1");
  return role;
}

KeyMap parse_keys(const json& object) {
  KeyMap keys;
  for (auto it = object.begin(); it != object.end(); ++it) {
    keys.emplace(it.key(), Key::from_json(it.key(), it.value()));
  }
  return keys;
}

std::map<std::string, std::string> parse_hashes(const json& value, const std::string& where) {
  if (!value.is_object()) format_error(where, "expected an object");
  if (value.empty()) format_error(where, "must list at least one hash");
  std::map<std::string, std::string> hashes;
  for (auto it = value.begin(); it != value.end(); ++it) {
    hashes.emplace(it.key(), string_value(it.value(), where + "." + it.key()));
  }
  return hashes;
}

MetaFile parse_meta_file(const json& value, const std::string& where) {
  if (!value.is_object()) format_error(where, "expected an object");
  MetaFile meta;
  meta.version = positive_version(value, where);
  if (auto it = value.find("length"); it != value.end()) {
    meta.length = uint_value(*it, where + ".length");
  }
  if (auto it = value.find("hashes"); it != value.end()) {
    meta.hashes = parse_hashes(*it, where + ".hashes");
  }
  return meta;
}

void parse_common(SignedCommon& common, const json& signed_json, std::string_view expected_type) {
  const std::string where = "signed";
  common.type = string_member(signed_json, "_type", where);
  if (common.type != expected_type) {
    format_error(where + "._type",
                 "expected \"" + std::string(expected_type) + "\", found \"" + common.type + "\"");
  }
  common.spec_version = string_member(signed_json, "spec_version", where);
  {
    // "MAJOR.MINOR" or "MAJOR.MINOR.PATCH", digits only, major 1.
    const std::string& text = common.spec_version;
    std::size_t parts = 1;
    bool ok = !text.empty() && text.front() != '.' && text.back() != '.';
    for (std::size_t i = 0; ok && i < text.size(); ++i) {
      if (text[i] == '.') {
        ok = text[i - 1] != '.';
        ++parts;
      } else {
        ok = text[i] >= '0' && text[i] <= '9';
      }
    }
    if (!ok || parts < 2 || parts > 3) format_error(where + ".spec_version", "unreadable");
    if (text.substr(0, text.find('.')) != "1") {
      format_error(where + ".spec_version", "unsupported major version " + text);
    }
  }
  common.version = positive_version(signed_json, where);
  common.expires = parse_expires(string_member(signed_json, "expires", where));
}

void parse_signed(Root& root, const json& s) {
  parse_common(root, s, Root::kType);
  if (auto it = s.find("consistent_snapshot"); it != s.end()) {
    if (!it->is_boolean()) format_error("signed.consistent_snapshot", "expected true or false");
    root.consistent_snapshot = it->get<bool>();
  }
  root.keys = parse_keys(object_member(s, "keys", "signed"));
  const json& roles = object_member(s, "roles", "signed");
  for (auto it = roles.begin(); it != roles.end(); ++it) {
    const std::string where = "signed.roles." + it.key();
    if (!it.value().is_object()) format_error(where, "expected an object");
    root.roles.emplace(it.key(), parse_role_keys(it.value(), where));
  }
  for (auto name : kTopLevelRoles) {
    if (root.roles.find(std::string(name)) == root.roles.end()) {
      format_error("signed.roles", "missing \"" + std::string(name) + "\"");
    }
  }
}

void parse_signed(Timestamp& timestamp, const json& s) {
  parse_common(timestamp, s, Timestamp::kType);
  const json& meta = object_member(s, "meta", "signed");
  timestamp.snapshot_meta =
      parse_meta_file(member(meta, "snapshot.json", "signed.meta"), "signed.meta.snapshot.json");
}

void parse_signed(Snapshot& snapshot, const json& s) {
  parse_common(snapshot, s, Snapshot::kType);
  const json& meta = object_member(s, "meta", "signed");
  for (auto it = meta.begin(); it != meta.end(); ++it) {
    snapshot.meta.emplace(it.key(), parse_meta_file(it.value(), "signed.meta." + it.key()));
  }
}

DelegatedRole parse_delegated_role(const json& value, const std::string& where) {
  if (!value.is_object()) format_error(where, "expected an object");
  DelegatedRole role;
  role.name = string_member(value, "name", where);
  if (role.name.empty()) format_error(where + ".name", "must not be empty");
  role.keys = parse_role_keys(value, where);
  role.terminating = bool_member(value, "terminating", where);
  if (auto it = value.find("paths"); it != value.end()) {
    role.paths = string_list(*it, where + ".paths");
  }
  if (auto it = value.find("path_hash_prefixes"); it != value.end()) {
    role.path_hash_prefixes = string_list(*it, where + ".path_hash_prefixes");
  }
  if (role.paths.has_value() == role.path_hash_prefixes.has_value()) {
    format_error(where, "needs exactly one of \"paths\" and \"path_hash_prefixes\"");
  }
  return role;
}

Delegations parse_delegations(const json& value) {
  const std::string where = "signed.delegations";
  if (!value.is_object()) format_error(where, "expected an object");
  Delegations delegations;
  delegations.keys = parse_keys(object_member(value, "keys", where));
  auto roles = value.find("roles");
  auto succinct = value.find("succinct_roles");
  if ((roles == value.end()) == (succinct == value.end())) {
    format_error(where, "needs exactly one of \"roles\" and \"succinct_roles\"");
  }
  if (roles != value.end()) {
    if (!roles->is_array()) format_error(where + ".roles", "expected an array");
    std::set<std::string, std::less<>> names;
    delegations.roles.emplace();
    for (const auto& element : *roles) {
      DelegatedRole role = parse_delegated_role(element, where + ".roles[]");
      if (is_top_level_role(role.name)) {
        format_error(where + ".roles", "delegates a top-level role name \"" + role.name + "\"");
      }
      if (!names.insert(role.name).second) {
        format_error(where + ".roles", "delegates \"" + role.name + "\" twice");
      }
      delegations.roles->push_back(std::move(role));
    }
  } else {
    const std::string at = where + ".succinct_roles";
    if (!succinct->is_object()) format_error(at, "expected an object");
    SuccinctRoles bins;
    bins.keys = parse_role_keys(*succinct, at);
    std::uint64_t bits = uint_member(*succinct, "bit_length", at);
    if (bits < 1 || bits > 32) format_error(at + ".bit_length", "must be between 1 and 32");
    bins.bit_length = static_cast<unsigned>(bits);
    bins.name_prefix = string_member(*succinct, "name_prefix", at);
    delegations.succinct_roles = std::move(bins);
  }
  return delegations;
}

void parse_signed(Targets& targets, const json& s) {
  parse_common(targets, s, Targets::kType);
  const json& files = object_member(s, "targets", "signed");
  for (auto it = files.begin(); it != files.end(); ++it) {
    const std::string where = "signed.targets." + it.key();
    const json& value = it.value();
    if (!value.is_object()) format_error(where, "expected an object");
    TargetFile file;
    file.path = it.key();
    file.length = uint_member(value, "length", where);
    file.hashes = parse_hashes(member(value, "hashes", where), where + ".hashes");
    if (auto custom = value.find("custom"); custom != value.end()) file.custom = *custom;
    targets.targets.emplace(it.key(), std::move(file));
  }
  if (auto it = s.find("delegations"); it != s.end()) {
    targets.delegations = parse_delegations(*it);
  }
}

json parse_json(std::string_view bytes) {
  try {
    return bounded_json::parse(bytes, kMaxJsonDepth);
  } catch (const bounded_json::TooDeepError&) {
    throw MetadataFormatError("metadata nested too deeply");
  } catch (const json::exception& e) {
    throw MetadataFormatError(std::string("metadata is not valid JSON: ") + e.what());
  }
}

}  // namespace

// ---- times and hashes ---------------------------------------------------

ExpiryTime parse_expires(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  bool ok = text.size() == kShape.size();
  for (std::size_t i = 0; ok && i < text.size(); ++i) {
    ok = kShape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
  }
  if (!ok) format_error("signed.expires", "expected YYYY-MM-DDTHH:MM:SSZ");
  auto number = [&](std::size_t pos, std::size_t len) {
    int value = 0;
    for (std::size_t i = pos; i < pos + len; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  using namespace std::chrono;
  const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                            day{static_cast<unsigned>(number(8, 2))}};
  const int hh = number(11, 2), mm = number(14, 2), ss = number(17, 2);
  if (number(0, 4) < 1 || !date.ok() || hh > 23 || mm > 59 || ss > 59) {
    format_error("signed.expires", "not a valid date and time");
  }
  return sys_days{date} + hours{hh} + minutes{mm} + seconds{ss};
}

void MetaFile::verify_length_and_hashes(std::string_view data) const {
  StreamVerifier verifier(length, hashes);
  verifier.update(data);
  verifier.finish();
}

void TargetFile::verify_length_and_hashes(std::string_view data) const {
  StreamVerifier verifier = this->verifier();
  verifier.update(data);
  verifier.finish();
}

// ---- signatures ------------------------------------------------------------

void verify_threshold(std::string_view role_name, const KeyMap& keys, const RoleKeys& role,
                      std::string_view signed_bytes, const std::vector<Signature>& signatures) {
  // TUF 1.0 section 4.2: the keyids of a document's signatures are unique.
  // A repeated one makes the document invalid, whatever the threshold.
  {
    std::set<std::string_view> signed_by;
    for (const Signature& signature : signatures) {
      if (!signed_by.insert(signature.keyid).second) {
        throw UnsignedMetadataError(std::string(role_name) + " carries two signatures by keyid " +
                                    signature.keyid);
      }
    }
  }
  // TUF 1.0 section 5.3–5.6: count each key once, by keyid and by material.
  std::set<std::string, std::less<>> keyids_seen;
  std::set<std::string> material_seen;
  std::uint64_t valid = 0;
  for (const std::string& keyid : role.keyids) {
    if (!keyids_seen.insert(keyid).second) continue;
    auto key = keys.find(keyid);
    if (key == keys.end()) continue;
    for (const Signature& signature : signatures) {
      if (signature.keyid != keyid || !key->second.verify(signature.sig, signed_bytes)) continue;
      if (material_seen.insert(key->second.fingerprint()).second) ++valid;
      break;
    }
  }
  if (valid < role.threshold) {
    throw UnsignedMetadataError(std::string(role_name) + " has " + std::to_string(valid) +
                                " of the " + std::to_string(role.threshold) +
                                " valid signatures it needs");
  }
}

void Root::verify_delegate(std::string_view role_name, std::string_view signed_bytes,
                           const std::vector<Signature>& signatures) const {
  auto role = roles.find(std::string(role_name));
  if (role == roles.end()) throw UsageError("root has no role " + std::string(role_name));
  verify_threshold(role_name, keys, role->second, signed_bytes, signatures);
}

void Targets::verify_delegate(std::string_view role_name, std::string_view signed_bytes,
                              const std::vector<Signature>& signatures) const {
  std::optional<RoleKeys> role;
  if (delegations) role = delegations->role_keys(role_name);
  if (!role) throw UsageError("no delegation to " + std::string(role_name));
  verify_threshold(role_name, delegations->keys, *role, signed_bytes, signatures);
}

// ---- delegations -----------------------------------------------------------

bool DelegatedRole::is_delegated_path(std::string_view target_path) const {
  if (paths) {
    return std::any_of(paths->begin(), paths->end(), [&](const std::string& pattern) {
      return match_path_pattern(pattern, target_path);
    });
  }
  if (path_hash_prefixes) {
    const std::string hash = sha256_hex(target_path);
    return std::any_of(path_hash_prefixes->begin(), path_hash_prefixes->end(),
                       [&](const std::string& prefix) { return hash.starts_with(prefix); });
  }
  return false;
}

std::string SuccinctRoles::bin_name(std::uint64_t bin) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  const unsigned width = (bit_length + 3) / 4;
  std::string suffix(width, '0');
  for (unsigned i = 0; i < width; ++i) {
    suffix[width - 1 - i] = kDigits[(bin >> (4 * i)) & 0x0f];
  }
  return name_prefix + "-" + suffix;
}

std::string SuccinctRoles::role_for_target(std::string_view target_path) const {
  const auto digest = sha256(target_path);
  const std::uint32_t first = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                              (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  return bin_name(first >> (32 - bit_length));
}

bool SuccinctRoles::is_delegated_role(std::string_view role_name) const {
  const std::string prefix = name_prefix + "-";
  const std::size_t width = (bit_length + 3) / 4;
  if (!role_name.starts_with(prefix) || role_name.size() != prefix.size() + width) return false;
  std::uint64_t bin = 0;
  for (char c : role_name.substr(prefix.size())) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    bin = bin * 16 + static_cast<std::uint64_t>(digit);
  }
  return bin < bin_count();
}

std::vector<Delegations::Match> Delegations::roles_for_target(std::string_view target_path) const {
  std::vector<Match> matches;
  if (roles) {
    for (const DelegatedRole& role : *roles) {
      if (role.is_delegated_path(target_path)) matches.push_back({role.name, role.terminating});
    }
  } else if (succinct_roles) {
    matches.push_back({succinct_roles->role_for_target(target_path), true});
  }
  return matches;
}

std::optional<RoleKeys> Delegations::role_keys(std::string_view role_name) const {
  if (roles) {
    for (const DelegatedRole& role : *roles) {
      if (role.name == role_name) return role.keys;
    }
  } else if (succinct_roles && succinct_roles->is_delegated_role(role_name)) {
    return succinct_roles->keys;
  }
  return std::nullopt;
}

// ---- the envelope ------------------------------------------------------------

template <class T>
Metadata<T> Metadata<T>::from_bytes(std::string_view bytes) {
  json document = parse_json(bytes);
  if (!document.is_object()) format_error("metadata", "expected an object");
  const json& signed_part = object_member(document, "signed", "metadata");

  Metadata<T> result;
  for (const auto& entry : array_member(document, "signatures", "metadata")) {
    if (!entry.is_object()) format_error("signatures[]", "expected an object");
    result.signatures_.push_back({string_member(entry, "keyid", "signatures[]"),
                                  string_member(entry, "sig", "signatures[]")});
  }
  parse_signed(result.signed_, signed_part);
  result.signed_bytes_ = std::make_shared<const std::string>(canonical_json(signed_part));
  // Moved, not copied: a snapshot or targets document may be megabytes.
  result.signed_json_ = std::make_shared<const json>(std::move(document["signed"]));
  return result;
}

template class Metadata<Root>;
template class Metadata<Timestamp>;
template class Metadata<Snapshot>;
template class Metadata<Targets>;

}  // namespace tuf
