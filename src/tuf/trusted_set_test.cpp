#include "tuf/trusted_set.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tuf/digest.h"
#include "tuf/errors.h"
#include "tuf/test_repo.h"

namespace tuf {
namespace {

using nlohmann::json;
using testing::TestRepo;

const TimePoint kNow = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};
constexpr const char* kPast = "2029-12-31T23:59:59Z";

enum class Outcome {
  kOk,
  kFormat,
  kUnsigned,
  kBadVersion,
  kEqualVersion,
  kExpired,
  kMismatch,
  kRepository,  // a RepositoryError of no more specific kind
  kUsage,
  kOther,
};

std::ostream& operator<<(std::ostream& os, Outcome outcome) {
  static constexpr const char* kNames[] = {"ok",    "format",  "unsigned", "bad version",
                                           "equal", "expired", "mismatch", "repository",
                                           "usage", "other"};
  return os << kNames[static_cast<int>(outcome)];
}

Outcome outcome_of(const std::function<void()>& action) {
  try {
    action();
    return Outcome::kOk;
  } catch (const EqualVersionNumberError&) {
    return Outcome::kEqualVersion;
  } catch (const MetadataFormatError&) {
    return Outcome::kFormat;
  } catch (const UnsignedMetadataError&) {
    return Outcome::kUnsigned;
  } catch (const BadVersionNumberError&) {
    return Outcome::kBadVersion;
  } catch (const ExpiredMetadataError&) {
    return Outcome::kExpired;
  } catch (const LengthOrHashMismatchError&) {
    return Outcome::kMismatch;
  } catch (const RepositoryError&) {
    return Outcome::kRepository;
  } catch (const UsageError&) {
    return Outcome::kUsage;
  } catch (...) {
    return Outcome::kOther;
  }
}

// Rewrites the signature list of a signed document.
std::string edit_signatures(const std::string& document, const std::function<void(json&)>& edit) {
  json parsed = json::parse(document);
  edit(parsed["signatures"]);
  return parsed.dump();
}

std::vector<PrivateKey> concat(std::vector<PrivateKey> a, const std::vector<PrivateKey>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- root -----------------------------------------------------------------

struct RootCase {
  const char* name;
  // Edits the repository and returns the roots to offer, in order; all but
  // the last must be accepted.
  std::function<std::vector<std::string>(TestRepo&)> roots;
  Outcome expected;
};

TEST(TrustedSetRoot, Rotation) {
  const RootCase cases[] = {
      {"new root key, signed by old and new",
       [](TestRepo& r) {
         auto old = r.rotate("root");
         r.root["version"] = 2;
         return std::vector{r.bytes("root", concat(old, r.signers["root"]))};
       },
       Outcome::kOk},
      {"version skips one",
       [](TestRepo& r) {
         r.root["version"] = 3;
         return std::vector{r.bytes("root")};
       },
       Outcome::kBadVersion},
      {"same version",
       [](TestRepo& r) {
         r.root["x-changed"] = true;
         return std::vector{r.bytes("root")};
       },
       Outcome::kBadVersion},
      {"signed by the new key only",
       [](TestRepo& r) {
         r.rotate("root");
         r.root["version"] = 2;
         return std::vector{r.bytes("root")};
       },
       Outcome::kUnsigned},
      {"signed by the old key only",
       [](TestRepo& r) {
         auto old = r.rotate("root");
         r.root["version"] = 2;
         return std::vector{r.bytes("root", old)};
       },
       Outcome::kUnsigned},
      {"threshold 0",
       [](TestRepo& r) {
         r.root["version"] = 2;
         r.root["roles"]["root"]["threshold"] = 0;
         return std::vector{r.bytes("root")};
       },
       Outcome::kFormat},
      {"threshold 2 met by one signature given twice",
       [](TestRepo& r) {
         r.add_key("root", PrivateKey::generate(KeyType::kEd25519));
         r.root["roles"]["root"]["threshold"] = 2;
         r.root["version"] = 2;
         std::string v2 = r.bytes("root");
         r.root["version"] = 3;
         std::string v3 = edit_signatures(r.bytes("root", {r.signers["root"][0]}),
                                          [](json& sigs) { sigs.push_back(sigs[0]); });
         return std::vector{v2, v3};
       },
       Outcome::kUnsigned},
      {"threshold 2 met by one key listed under two keyids",
       [](TestRepo& r) {
         const std::string id = r.signers["root"][0].keyid();
         r.root["keys"]["alias"] = r.root["keys"][id];
         r.root["roles"]["root"]["keyids"].push_back("alias");
         r.root["roles"]["root"]["threshold"] = 2;
         r.root["version"] = 2;
         return std::vector{edit_signatures(r.bytes("root"), [](json& sigs) {
           sigs.push_back({{"keyid", "alias"}, {"sig", sigs[0]["sig"]}});
         })};
       },
       Outcome::kUnsigned},
      {"threshold 2 met by one keyid listed twice",
       [](TestRepo& r) {
         const std::string id = r.signers["root"][0].keyid();
         r.root["roles"]["root"]["keyids"].push_back(id);
         r.root["roles"]["root"]["threshold"] = 2;
         r.root["version"] = 2;
         return std::vector{r.bytes("root")};
       },
       Outcome::kUnsigned},
      {"bogus and empty extra signatures are ignored",
       [](TestRepo& r) {
         r.add_key("root", PrivateKey::generate(KeyType::kEd25519));
         const std::string second = r.signers["root"][1].keyid();
         r.root["version"] = 2;
         return std::vector{
             edit_signatures(r.bytes("root", {r.signers["root"][0]}), [&](json& sigs) {
               json good = sigs[0];
               sigs = json::array({{{"keyid", second}, {"sig", ""}},
                                   {{"keyid", "unknown-1"}, {"sig", "00"}},
                                   {{"keyid", "unknown-2"}, {"sig", "not hex"}},
                                   {{"keyid", "unknown-3"}, {"sig", good["sig"]}},
                                   good});
             })};
       },
       Outcome::kOk},
      {"a keyid signing twice makes the root invalid, threshold met or not",
       [](TestRepo& r) {
         r.root["version"] = 2;
         return std::vector{edit_signatures(r.bytes("root"), [](json& sigs) {
           sigs.push_back({{"keyid", sigs[0]["keyid"]}, {"sig", ""}});
         })};
       },
       Outcome::kUnsigned},
      {"expired intermediate root",
       [](TestRepo& r) {
         r.root["version"] = 2;
         r.root["expires"] = kPast;
         std::string v2 = r.bytes("root");
         r.root["version"] = 3;
         r.root["expires"] = testing::kFarExpiry;
         return std::vector{v2, r.bytes("root")};
       },
       Outcome::kOk},
      {"a timestamp offered as root", [](TestRepo& r) { return std::vector{r.bytes("timestamp")}; },
       Outcome::kFormat},
      {"not JSON", [](TestRepo&) { return std::vector<std::string>{"{\"signed\":"}; },
       Outcome::kFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    TrustedMetadataSet set(repo.bytes("root"), kNow);
    const std::vector<std::string> roots = c.roots(repo);
    for (std::size_t i = 0; i + 1 < roots.size(); ++i) {
      ASSERT_EQ(outcome_of([&] { (void)set.update_root(roots[i]); }), Outcome::kOk);
    }
    EXPECT_EQ(outcome_of([&] { (void)set.update_root(roots.back()); }), c.expected);
    const std::uint64_t accepted = roots.size() - (c.expected == Outcome::kOk ? 0 : 1);
    EXPECT_EQ(set.root()->version, 1 + accepted);
  }
}

TEST(TrustedSetRoot, InitialRootMustMeetItsOwnThreshold) {
  TestRepo repo;
  const PrivateKey stranger = PrivateKey::generate(KeyType::kEd25519);
  json no_version = repo.root;
  no_version.erase("version");
  const std::pair<const char*, std::string> cases[] = {
      {"signed by a stranger", repo.bytes("root", {stranger})},
      {"no signatures", repo.bytes("root", {})},
      {"no version", testing::sign_document(no_version, repo.signers["root"])},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const Outcome outcome = outcome_of([&] { TrustedMetadataSet set(bytes, kNow); });
    EXPECT_TRUE(outcome == Outcome::kUnsigned || outcome == Outcome::kFormat) << outcome;
  }
}

TEST(TrustedSetRoot, ExpiredFinalRootIsTrustedButEndsTheRefresh) {
  TestRepo repo;
  TrustedMetadataSet set(repo.bytes("root"), kNow);
  repo.root["version"] = 2;
  repo.root["expires"] = kPast;
  EXPECT_EQ(outcome_of([&] { (void)set.update_root(repo.bytes("root")); }), Outcome::kOk);
  EXPECT_EQ(outcome_of([&] { set.root_update_finished(); }), Outcome::kExpired);
  EXPECT_EQ(set.root()->version, 2u);
  EXPECT_EQ(outcome_of([&] { (void)set.update_timestamp(repo.bytes("timestamp")); }),
            Outcome::kExpired);
  EXPECT_EQ(set.timestamp(), nullptr);
}

// ---- timestamp ---------------------------------------------------------------

struct TimestampCase {
  const char* name;
  std::function<std::string(TestRepo&)> next;  // edits the trusted v2 and signs it
  Outcome expected;
  std::uint64_t trusted_version_after;
};

TEST(TrustedSetTimestamp, UpdateOverATrustedOne) {
  const TimestampCase cases[] = {
      {"newer",
       [](TestRepo& r) {
         r.timestamp["version"] = 3;
         r.timestamp["meta"]["snapshot.json"]["version"] = 3;
         return r.bytes("timestamp");
       },
       Outcome::kOk, 3},
      {"lower version",
       [](TestRepo& r) {
         r.timestamp["version"] = 1;
         return r.bytes("timestamp");
       },
       Outcome::kBadVersion, 2},
      {"same version, other content",
       [](TestRepo& r) {
         r.timestamp["meta"]["snapshot.json"]["version"] = 100;
         return r.bytes("timestamp");
       },
       Outcome::kEqualVersion, 2},
      {"snapshot version goes down",
       [](TestRepo& r) {
         r.timestamp["version"] = 3;
         r.timestamp["meta"]["snapshot.json"]["version"] = 1;
         return r.bytes("timestamp");
       },
       Outcome::kBadVersion, 2},
      {"signed by the snapshot key",
       [](TestRepo& r) {
         r.timestamp["version"] = 3;
         return r.bytes("timestamp", r.signers["snapshot"]);
       },
       Outcome::kUnsigned, 2},
      // Kept as the rollback reference for the next timestamp; the caller
      // does not persist it.
      {"expired",
       [](TestRepo& r) {
         r.timestamp["version"] = 3;
         r.timestamp["meta"]["snapshot.json"]["version"] = 3;
         r.timestamp["expires"] = kPast;
         return r.bytes("timestamp");
       },
       Outcome::kExpired, 3},
      {"spec_version 2",
       [](TestRepo& r) {
         r.timestamp["version"] = 3;
         r.timestamp["spec_version"] = "2.0.0";
         return r.bytes("timestamp");
       },
       Outcome::kFormat, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    TrustedMetadataSet set(repo.bytes("root"), kNow);
    repo.timestamp["version"] = 2;
    repo.timestamp["meta"]["snapshot.json"]["version"] = 2;
    ASSERT_EQ(outcome_of([&] { (void)set.update_timestamp(repo.bytes("timestamp")); }),
              Outcome::kOk);
    EXPECT_EQ(outcome_of([&] { (void)set.update_timestamp(c.next(repo)); }), c.expected);
    ASSERT_NE(set.timestamp(), nullptr);
    EXPECT_EQ((*set.timestamp())->version, c.trusted_version_after);
    EXPECT_EQ((*set.timestamp())->snapshot_meta.version, c.trusted_version_after);
  }
}

// ---- snapshot ------------------------------------------------------------------

struct SnapshotCase {
  const char* name;
  std::function<void(TestRepo&)> edit;  // before the timestamp is loaded
  bool trusted;
  Outcome expected;
};

TEST(TrustedSetSnapshot, ChecksAgainstTheTimestamp) {
  auto list = [](TestRepo& r, std::uint64_t length, const json& hashes) {
    r.timestamp["meta"]["snapshot.json"]["length"] = length;
    r.timestamp["meta"]["snapshot.json"]["hashes"] = hashes;
  };
  const SnapshotCase cases[] = {
      {"length and hash listed and matching",
       [&](TestRepo& r) {
         const std::string bytes = r.bytes("snapshot");
         list(r, bytes.size(), {{"sha256", sha256_hex(bytes)}});
       },
       false, Outcome::kOk},
      {"length differs",
       [&](TestRepo& r) {
         const std::string bytes = r.bytes("snapshot");
         list(r, bytes.size() + 1, {{"sha256", sha256_hex(bytes)}});
       },
       false, Outcome::kMismatch},
      {"hash differs",
       [&](TestRepo& r) {
         const std::string bytes = r.bytes("snapshot");
         list(r, bytes.size(), {{"sha256", sha256_hex(bytes + " ")}});
       },
       false, Outcome::kMismatch},
      {"unknown hash algorithm",
       [&](TestRepo& r) {
         const std::string bytes = r.bytes("snapshot");
         list(r, bytes.size(), {{"sha256", sha256_hex(bytes)}, {"md5", "00"}});
       },
       false, Outcome::kMismatch},
      {"hash differs, bytes from the local cache",
       [&](TestRepo& r) {
         const std::string bytes = r.bytes("snapshot");
         list(r, bytes.size(), {{"sha256", sha256_hex(bytes + " ")}});
       },
       true, Outcome::kOk},
      {"version is not the timestamp's", [](TestRepo& r) { r.snapshot["version"] = 2; }, false,
       Outcome::kBadVersion},
      {"version is not the timestamp's, bytes from the local cache",
       [](TestRepo& r) { r.snapshot["version"] = 2; }, true, Outcome::kBadVersion},
      {"expired", [](TestRepo& r) { r.snapshot["expires"] = kPast; }, false, Outcome::kExpired},
      {"signed by the timestamp key",
       [](TestRepo& r) { r.signers["snapshot"] = r.signers["timestamp"]; }, false,
       Outcome::kUnsigned},
      {"timestamp expired", [](TestRepo& r) { r.timestamp["expires"] = kPast; }, false,
       Outcome::kExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    TrustedMetadataSet set(repo.bytes("root"), kNow);
    c.edit(repo);
    (void)outcome_of([&] { (void)set.update_timestamp(repo.bytes("timestamp")); });
    ASSERT_NE(set.timestamp(), nullptr);
    EXPECT_EQ(outcome_of([&] { (void)set.update_snapshot(repo.bytes("snapshot"), c.trusted); }),
              c.expected);
  }
}

struct SnapshotRollbackCase {
  const char* name;
  bool cached_expired;
  std::function<void(TestRepo&)> edit;  // of the server's snapshot v2
  Outcome expected;
};

// The cached snapshot (v1) is loaded first and, though not valid as the final
// one, guards the server's v2 against rollback.
TEST(TrustedSetSnapshot, NoListedRoleDisappearsOrGoesDown) {
  const SnapshotRollbackCase cases[] = {
      {"versions kept or raised", false,
       [](TestRepo& r) { r.snapshot["meta"]["role1.json"]["version"] = 2; }, Outcome::kOk},
      {"a role disappears", false, [](TestRepo& r) { r.snapshot["meta"].erase("role1.json"); },
       Outcome::kRepository},
      {"targets goes down", false,
       [](TestRepo& r) { r.snapshot["meta"]["targets.json"]["version"] = 2; },
       Outcome::kBadVersion},
      {"targets goes down, cached snapshot expired", true,
       [](TestRepo& r) { r.snapshot["meta"]["targets.json"]["version"] = 2; },
       Outcome::kBadVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    repo.delegate("targets", "role1", {{"paths", {"*"}}});
    repo.snapshot["meta"]["targets.json"]["version"] = 3;
    if (c.cached_expired) repo.snapshot["expires"] = kPast;
    const std::string cached = repo.bytes("snapshot");
    repo.snapshot["expires"] = testing::kFarExpiry;
    repo.snapshot["version"] = 2;
    repo.timestamp["meta"]["snapshot.json"]["version"] = 2;
    c.edit(repo);

    TrustedMetadataSet set(repo.bytes("root"), kNow);
    ASSERT_EQ(outcome_of([&] { (void)set.update_timestamp(repo.bytes("timestamp")); }),
              Outcome::kOk);
    EXPECT_EQ(outcome_of([&] { (void)set.update_snapshot(cached, true); }),
              c.cached_expired ? Outcome::kExpired : Outcome::kBadVersion);
    EXPECT_EQ(outcome_of([&] { (void)set.update_snapshot(repo.bytes("snapshot")); }), c.expected);
  }
}

// ---- targets and delegated roles --------------------------------------------

struct TargetsCase {
  const char* name;
  std::function<void(TestRepo&)> edit;  // before anything is loaded
  Outcome expected;
};

TEST(TrustedSetTargets, ChecksAgainstTheSnapshot) {
  const TargetsCase cases[] = {
      {"as listed", [](TestRepo&) {}, Outcome::kOk},
      {"length and hash listed and matching",
       [](TestRepo& r) {
         const std::string bytes = r.bytes("targets");
         r.snapshot["meta"]["targets.json"]["length"] = bytes.size();
         r.snapshot["meta"]["targets.json"]["hashes"] = {{"sha256", sha256_hex(bytes)}};
       },
       Outcome::kOk},
      {"version is not the snapshot's", [](TestRepo& r) { r.targets["version"] = 2; },
       Outcome::kBadVersion},
      {"length differs", [](TestRepo& r) { r.snapshot["meta"]["targets.json"]["length"] = 10; },
       Outcome::kMismatch},
      {"hash differs",
       [](TestRepo& r) {
         r.snapshot["meta"]["targets.json"]["hashes"] = {{"sha256", sha256_hex("other")}};
       },
       Outcome::kMismatch},
      {"not listed", [](TestRepo& r) { r.snapshot["meta"].erase("targets.json"); },
       Outcome::kRepository},
      {"expired", [](TestRepo& r) { r.targets["expires"] = kPast; }, Outcome::kExpired},
      {"signed by the snapshot key",
       [](TestRepo& r) { r.signers["targets"] = r.signers["snapshot"]; }, Outcome::kUnsigned},
      {"snapshot not the timestamp's version", [](TestRepo& r) { r.snapshot["version"] = 2; },
       Outcome::kBadVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    c.edit(repo);
    TrustedMetadataSet set(repo.bytes("root"), kNow);
    ASSERT_EQ(outcome_of([&] { (void)set.update_timestamp(repo.bytes("timestamp")); }),
              Outcome::kOk);
    (void)outcome_of([&] { (void)set.update_snapshot(repo.bytes("snapshot")); });
    EXPECT_EQ(outcome_of([&] { (void)set.update_targets(repo.bytes("targets")); }), c.expected);
    EXPECT_EQ(set.targets() != nullptr, c.expected == Outcome::kOk);
  }
}

TEST(TrustedSetTargets, DelegatedRoles) {
  const TargetsCase cases[] = {
      {"as listed", [](TestRepo&) {}, Outcome::kOk},
      {"signed by the targets key", [](TestRepo& r) { r.signers["role1"] = r.signers["targets"]; },
       Outcome::kUnsigned},
      {"version is not the snapshot's", [](TestRepo& r) { r.delegated["role1"]["version"] = 2; },
       Outcome::kBadVersion},
      {"expired", [](TestRepo& r) { r.delegated["role1"]["expires"] = kPast; }, Outcome::kExpired},
      {"hash differs",
       [](TestRepo& r) {
         r.snapshot["meta"]["role1.json"]["hashes"] = {{"sha256", sha256_hex("other")}};
       },
       Outcome::kMismatch},
      {"not listed", [](TestRepo& r) { r.snapshot["meta"].erase("role1.json"); },
       Outcome::kRepository},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    repo.delegate("targets", "role1", {{"paths", {"*.tar.gz"}}});
    c.edit(repo);
    TrustedMetadataSet set(repo.bytes("root"), kNow);
    (void)set.update_timestamp(repo.bytes("timestamp"));
    (void)set.update_snapshot(repo.bytes("snapshot"));
    (void)set.update_targets(repo.bytes("targets"));
    EXPECT_EQ(outcome_of([&] {
                (void)set.update_delegated_targets(repo.bytes("role1"), "role1", "targets");
              }),
              c.expected);
    EXPECT_EQ(set.get("role1") != nullptr, c.expected == Outcome::kOk);
  }
}

// ---- order of calls ------------------------------------------------------------

TEST(TrustedSet, CallsOutOfOrderAreMisuse) {
  struct Case {
    const char* name;
    int loaded;  // 0 nothing, 1 timestamp, 2 + snapshot, 3 + targets
    std::function<void(TrustedMetadataSet&, TestRepo&)> call;
  };
  const Case cases[] = {
      {"snapshot before timestamp", 0,
       [](auto& s, auto& r) { (void)s.update_snapshot(r.bytes("snapshot")); }},
      {"targets before snapshot", 1,
       [](auto& s, auto& r) { (void)s.update_targets(r.bytes("targets")); }},
      {"root after timestamp", 1,
       [](auto& s, auto& r) {
         r.root["version"] = 2;
         (void)s.update_root(r.bytes("root"));
       }},
      {"timestamp after snapshot", 2,
       [](auto& s, auto& r) {
         r.timestamp["version"] = 2;
         (void)s.update_timestamp(r.bytes("timestamp"));
       }},
      {"snapshot after targets", 3,
       [](auto& s, auto& r) { (void)s.update_snapshot(r.bytes("snapshot")); }},
      {"delegated role before its delegator", 3,
       [](auto& s, auto& r) {
         (void)s.update_delegated_targets(r.bytes("role2"), "role2", "role1");
       }},
      {"delegated role by root", 3,
       [](auto& s, auto& r) {
         (void)s.update_delegated_targets(r.bytes("role1"), "role1", "root");
       }},
      {"role the delegator does not delegate", 3,
       [](auto& s, auto& r) {
         (void)s.update_delegated_targets(r.bytes("role2"), "role2", "targets");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    repo.delegate("targets", "role1", {{"paths", {"*"}}});
    repo.delegate("role1", "role2", {{"paths", {"*"}}});
    TrustedMetadataSet set(repo.bytes("root"), kNow);
    if (c.loaded >= 1) (void)set.update_timestamp(repo.bytes("timestamp"));
    if (c.loaded >= 2) (void)set.update_snapshot(repo.bytes("snapshot"));
    if (c.loaded >= 3) (void)set.update_targets(repo.bytes("targets"));
    EXPECT_EQ(outcome_of([&] { c.call(set, repo); }), Outcome::kUsage);
    EXPECT_EQ(set.root()->version, 1u);
    EXPECT_EQ(set.timestamp() != nullptr, c.loaded >= 1);
    EXPECT_EQ(set.snapshot() != nullptr, c.loaded >= 2);
    EXPECT_EQ(set.targets() != nullptr, c.loaded >= 3);
    EXPECT_EQ(set.get("role1"), nullptr);
    EXPECT_EQ(set.get("role2"), nullptr);
  }
}

// ---- fast-forward recovery -------------------------------------------------------

struct Cache {
  std::string timestamp, snapshot, targets;
};

// The updater's order of calls: each role from the cache first, from the
// server when the cached copy is not valid as the final one.
Outcome refresh(TrustedMetadataSet& set, const Cache& cache, TestRepo& repo) {
  return outcome_of([&] {
    (void)outcome_of([&] { (void)set.update_timestamp(cache.timestamp); });
    try {
      (void)set.update_timestamp(repo.bytes("timestamp"));
    } catch (const EqualVersionNumberError&) {
    }
    if (outcome_of([&] { (void)set.update_snapshot(cache.snapshot, true); }) != Outcome::kOk) {
      (void)set.update_snapshot(repo.bytes("snapshot"));
    }
    if (outcome_of([&] { (void)set.update_targets(cache.targets); }) != Outcome::kOk) {
      (void)set.update_targets(repo.bytes("targets"));
    }
  });
}

void set_versions(TestRepo& r, std::uint64_t timestamp, std::uint64_t snapshot,
                  std::uint64_t targets) {
  r.timestamp["version"] = timestamp;
  r.timestamp["meta"]["snapshot.json"]["version"] = snapshot;
  r.snapshot["version"] = snapshot;
  r.snapshot["meta"]["targets.json"]["version"] = targets;
  r.targets["version"] = targets;
}

TEST(TrustedSet, FastForwardRecoveryAfterKeyRotation) {
  struct Case {
    const char* name;
    std::uint64_t attack[3];  // versions (timestamp, snapshot, targets) an attacker pushed
    std::vector<std::string> rotated;
    std::uint64_t recovered[3];  // the repository's versions after the rotation
    Outcome expected;
  };
  const Case cases[] = {
      {"timestamp", {100, 1, 1}, {"timestamp"}, {1, 1, 1}, Outcome::kOk},
      {"snapshot", {2, 100, 1}, {"snapshot", "timestamp"}, {1, 1, 1}, Outcome::kOk},
      {"targets", {2, 2, 100}, {"snapshot"}, {3, 3, 1}, Outcome::kOk},
      {"targets without a rotation", {2, 2, 100}, {}, {3, 3, 1}, Outcome::kBadVersion},
      {"timestamp without a rotation", {100, 1, 1}, {}, {1, 1, 1}, Outcome::kBadVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    const std::string root_v1 = repo.bytes("root");
    set_versions(repo, c.attack[0], c.attack[1], c.attack[2]);
    TrustedMetadataSet first(root_v1, kNow);
    ASSERT_EQ(refresh(first, {}, repo), Outcome::kOk);
    const Cache cache{repo.bytes("timestamp"), repo.bytes("snapshot"), repo.bytes("targets")};

    for (const auto& role : c.rotated) repo.rotate(role);
    repo.root["version"] = 2;
    set_versions(repo, c.recovered[0], c.recovered[1], c.recovered[2]);

    TrustedMetadataSet second(root_v1, kNow);
    ASSERT_EQ(outcome_of([&] { (void)second.update_root(repo.bytes("root")); }), Outcome::kOk);
    EXPECT_EQ(refresh(second, cache, repo), c.expected);
    if (c.expected == Outcome::kOk) {
      EXPECT_EQ((*second.timestamp())->version, c.recovered[0]);
      EXPECT_EQ((*second.snapshot())->version, c.recovered[1]);
      EXPECT_EQ((*second.targets())->version, c.recovered[2]);
    }
  }
}

}  // namespace
}  // namespace tuf
