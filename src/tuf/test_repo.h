#pragma once

// An in-memory TUF repository for unit tests: editable `signed` parts of
// root, timestamp, snapshot, targets and delegated roles, real keys per role,
// and bytes signed on demand. Tests edit the JSON (versions, expiries, meta
// entries, keys) and sign what they want the client to see — including
// documents signed by the wrong keys — and serve them with a MapFetcher.
// Single-threaded test use only.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tuf/canonical_json.h"
#include "tuf/errors.h"
#include "tuf/fetcher.h"
#include "tuf/keys.h"

namespace tuf::testing {

inline constexpr const char* kFarExpiry = "2030-06-01T00:00:00Z";

// The base of every URL a MapFetcher serves.
inline constexpr std::string_view kServer = "http://127.0.0.1:9";

// Serves a map of URL path (below kServer) -> body, like a repository that
// answers 404 for anything else, in chunks of `chunk_size` bytes (0: each
// body at once). Like the real fetcher it refuses bodies above the request's
// limit. Records the URL paths asked for, in order.
class MapFetcher : public Fetcher {
 public:
  explicit MapFetcher(std::size_t chunk_size = 0) : chunk_size_(chunk_size) {}

  void fetch(const std::string& url, std::uint64_t max_length,
             const std::function<void(std::string_view)>& sink, RequestKind kind) override {
    const std::string path = url.substr(kServer.size());
    requests.push_back(path);
    kinds.push_back(kind);
    const auto it = files.find(path);
    if (it == files.end()) throw DownloadHttpError(path + ": 404", 404);
    const std::string_view body = it->second;
    if (body.size() > max_length) throw DownloadLengthMismatchError(path + ": too long");
    const std::size_t chunk = chunk_size_ == 0 ? body.size() : chunk_size_;
    for (std::size_t at = 0; at < body.size(); at += chunk) sink(body.substr(at, chunk));
  }

  std::vector<std::string> take_requests() { return std::exchange(requests, {}); }

  std::map<std::string, std::string> files;
  std::vector<std::string> requests;
  std::vector<RequestKind> kinds;  // of each request, in order

 private:
  std::size_t chunk_size_;
};

// {"signed": signed_part, "signatures": [...]} signed by each key in turn.
inline std::string sign_document(const nlohmann::json& signed_part,
                                 const std::vector<PrivateKey>& keys) {
  const std::string message = canonical_json(signed_part);
  nlohmann::json signatures = nlohmann::json::array();
  for (const PrivateKey& key : keys) {
    signatures.push_back({{"keyid", key.keyid()}, {"sig", key.sign_hex(message)}});
  }
  return nlohmann::json{{"signed", signed_part}, {"signatures", signatures}}.dump();
}

class TestRepo {
 public:
  explicit TestRepo(KeyType type = KeyType::kEd25519) : type_(type) {
    root = common("root");
    root["consistent_snapshot"] = true;
    root["keys"] = nlohmann::json::object();
    root["roles"] = nlohmann::json::object();
    for (const char* role : {"root", "timestamp", "snapshot", "targets"}) {
      root["roles"][role] = {{"keyids", nlohmann::json::array()}, {"threshold", 1}};
      add_key(role, PrivateKey::generate(type_));
    }
    timestamp = common("timestamp");
    timestamp["meta"] = {{"snapshot.json", {{"version", 1}}}};
    snapshot = common("snapshot");
    snapshot["meta"] = {{"targets.json", {{"version", 1}}}};
    targets = common("targets");
    targets["targets"] = nlohmann::json::object();
  }

  static nlohmann::json common(const std::string& type) {
    return {{"_type", type}, {"spec_version", "1.0.31"}, {"version", 1}, {"expires", kFarExpiry}};
  }

  // Adds `key` to a top-level role in root, and to the role's signers.
  void add_key(const std::string& role, PrivateKey key) {
    root["keys"][key.keyid()] = key.public_json();
    root["roles"][role]["keyids"].push_back(key.keyid());
    signers[role].push_back(std::move(key));
  }

  // Replaces every key of a top-level role with a fresh one; returns the old
  // signers (a new root still needs the old root keys' signatures).
  std::vector<PrivateKey> rotate(const std::string& role) {
    std::vector<PrivateKey> old = std::move(signers[role]);
    signers[role].clear();
    root["roles"][role]["keyids"] = nlohmann::json::array();
    add_key(role, PrivateKey::generate(type_));
    return old;
  }

  // Delegates `name` from `delegator` ("targets" or a delegated role) with
  // the given role fields (paths / path_hash_prefixes / terminating) and a
  // fresh key; lists the new role in the snapshot at version 1.
  void delegate(const std::string& delegator, const std::string& name, nlohmann::json fields) {
    PrivateKey key = PrivateKey::generate(type_);
    nlohmann::json& parent = signed_of(delegator);
    if (!parent.contains("delegations")) {
      parent["delegations"] = {{"keys", nlohmann::json::object()},
                               {"roles", nlohmann::json::array()}};
    }
    parent["delegations"]["keys"][key.keyid()] = key.public_json();
    fields["name"] = name;
    fields["keyids"] = {key.keyid()};
    fields["threshold"] = 1;
    if (!fields.contains("terminating")) fields["terminating"] = false;
    parent["delegations"]["roles"].push_back(fields);
    signers[name].push_back(std::move(key));
    delegated[name] = common("targets");
    delegated[name]["targets"] = nlohmann::json::object();
    snapshot["meta"][name + ".json"] = {{"version", 1}};
  }

  nlohmann::json& signed_of(const std::string& role) {
    if (role == "root") return root;
    if (role == "timestamp") return timestamp;
    if (role == "snapshot") return snapshot;
    if (role == "targets") return targets;
    return delegated.at(role);
  }

  // The role's current document signed by its own signers.
  std::string bytes(const std::string& role) {
    return sign_document(signed_of(role), signers[role]);
  }
  std::string bytes(const std::string& role, const std::vector<PrivateKey>& keys) {
    return sign_document(signed_of(role), keys);
  }

  nlohmann::json root, timestamp, snapshot, targets;
  std::map<std::string, nlohmann::json> delegated;
  std::map<std::string, std::vector<PrivateKey>> signers;

 private:
  KeyType type_;
};

}  // namespace tuf::testing
