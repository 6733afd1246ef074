#include "tuf/metadata.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tuf/digest.h"
#include "tuf/errors.h"
#include "tuf/test_repo.h"

namespace tuf {
namespace {

using nlohmann::json;
using testing::TestRepo;

// ---- parsing ---------------------------------------------------------------------

json valid_targets() {
  json s = TestRepo::common("targets");
  s["targets"] = {{"morvane-7.1.tar.gz",
                   {{"length", 3},
                    {"hashes", {{"sha256", sha256_hex("abc")}}},
                    {"custom", {{"changes", {"one"}}}}}}};
  s["delegations"] = {{"keys", json::object()},
                      {"roles",
                       {{{"name", "r"},
                         {"keyids", json::array()},
                         {"threshold", 1},
                         {"terminating", false},
                         {"paths", {"*"}}}}}};
  return s;
}

std::string document(const json& signed_part) {
  return json{{"signed", signed_part}, {"signatures", json::array()}}.dump();
}

TEST(MetadataParse, ReadsAValidDocumentAndKeepsUnknownFields) {
  json s = valid_targets();
  s["x-unknown"] = {{"b", 1}, {"a", "\u00e9"}};
  const auto md = Metadata<Targets>::from_bytes(document(s) + " \n");
  EXPECT_EQ(md->version, 1u);
  EXPECT_EQ(md->expires, parse_expires(testing::kFarExpiry));
  const TargetFile& file = md->targets.at("morvane-7.1.tar.gz");
  EXPECT_EQ(file.path, "morvane-7.1.tar.gz");
  EXPECT_EQ(file.length, 3u);
  EXPECT_EQ(file.custom, (json{{"changes", {"one"}}}));
  ASSERT_TRUE(md->delegations && md->delegations->roles);
  EXPECT_EQ(md->delegations->roles->at(0).name, "r");
  EXPECT_NE(md.signed_bytes().find(R"("x-unknown":{"a":"é","b":1})"), std::string::npos);
  EXPECT_EQ(md.signed_json(), s);
}

// Well-formed JSON that breaks the format: each must be refused as such, never
// crash and never reach a signature check.
TEST(MetadataParse, RefusesSchemaViolations) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
  };
  const Case cases[] = {
      {"float version", [](json& s) { s["version"] = 1.0; }},
      {"version 0", [](json& s) { s["version"] = 0; }},
      {"negative version", [](json& s) { s["version"] = -1; }},
      {"version as text", [](json& s) { s["version"] = "1"; }},
      {"no expires", [](json& s) { s.erase("expires"); }},
      {"expires with offset", [](json& s) { s["expires"] = "2030-01-01T00:00:00+00:00"; }},
      {"wrong _type", [](json& s) { s["_type"] = "snapshot"; }},
      {"_type missing", [](json& s) { s.erase("_type"); }},
      {"spec_version 2", [](json& s) { s["spec_version"] = "2.0.0"; }},
      {"spec_version one part", [](json& s) { s["spec_version"] = "1"; }},
      {"spec_version four parts", [](json& s) { s["spec_version"] = "1.0.0.0"; }},
      {"spec_version not numeric", [](json& s) { s["spec_version"] = "1.x"; }},
      {"float in an unknown field",
       [](json& s) {
         s["x"] = {{"y", 0.5}};
       }},
      {"targets not an object", [](json& s) { s["targets"] = json::array(); }},
      {"negative length", [](json& s) { s["targets"]["morvane-7.1.tar.gz"]["length"] = -3; }},
      {"no length", [](json& s) { s["targets"]["morvane-7.1.tar.gz"].erase("length"); }},
      {"no hashes", [](json& s) { s["targets"]["morvane-7.1.tar.gz"]["hashes"] = json::object(); }},
      {"hash not text",
       [](json& s) { s["targets"]["morvane-7.1.tar.gz"]["hashes"]["sha256"] = 1; }},
      {"roles and succinct_roles",
       [](json& s) {
         s["delegations"]["succinct_roles"] = {
             {"keyids", json::array()}, {"threshold", 1}, {"bit_length", 4}, {"name_prefix", "b"}};
       }},
      {"neither roles nor succinct_roles", [](json& s) { s["delegations"].erase("roles"); }},
      {"role with paths and path_hash_prefixes",
       [](json& s) { s["delegations"]["roles"][0]["path_hash_prefixes"] = {"ab"}; }},
      {"role with neither paths nor path_hash_prefixes",
       [](json& s) { s["delegations"]["roles"][0].erase("paths"); }},
      {"role threshold 0", [](json& s) { s["delegations"]["roles"][0]["threshold"] = 0; }},
      {"role without terminating",
       [](json& s) { s["delegations"]["roles"][0].erase("terminating"); }},
      {"role named targets", [](json& s) { s["delegations"]["roles"][0]["name"] = "targets"; }},
      {"role delegated twice",
       [](json& s) { s["delegations"]["roles"].push_back(s["delegations"]["roles"][0]); }},
      {"keyid not text", [](json& s) { s["delegations"]["roles"][0]["keyids"] = {1}; }},
      {"key without keyval",
       [](json& s) {
         s["delegations"]["keys"]["k"] = {{"keytype", "ed25519"}};
       }},
      {"bit_length 0",
       [](json& s) {
         s["delegations"].erase("roles");
         s["delegations"]["succinct_roles"] = {
             {"keyids", json::array()}, {"threshold", 1}, {"bit_length", 0}, {"name_prefix", "b"}};
       }},
      {"bit_length 33",
       [](json& s) {
         s["delegations"].erase("roles");
         s["delegations"]["succinct_roles"] = {
             {"keyids", json::array()}, {"threshold", 1}, {"bit_length", 33}, {"name_prefix", "b"}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json s = valid_targets();
    c.edit(s);
    EXPECT_THROW((void)Metadata<Targets>::from_bytes(document(s)), MetadataFormatError);
  }
}

TEST(MetadataParse, RefusesBrokenEnvelopes) {
  const std::string good_signed = valid_targets().dump();
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{\"signed\":"},
      {"not an object", "[]"},
      {"no signed", R"({"signatures":[]})"},
      {"no signatures", "{\"signed\":" + good_signed + "}"},
      {"signatures not a list", "{\"signed\":" + good_signed + ",\"signatures\":{}}"},
      {"signature without sig",
       "{\"signed\":" + good_signed + ",\"signatures\":[{\"keyid\":\"a\"}]}"},
      {"signature keyid not text",
       "{\"signed\":" + good_signed + ",\"signatures\":[{\"keyid\":1,\"sig\":\"\"}]}"},
      {"invalid UTF-8", "{\"signed\":" + good_signed + ",\"signatures\":[],\"x\":\"\xff\"}"},
      {"nested too deeply",
       "{\"signed\":" + good_signed + ",\"signatures\":[],\"x\":" + deep + "}"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW((void)Metadata<Targets>::from_bytes(bytes), MetadataFormatError);
  }
}

TEST(MetadataParse, RootNeedsEveryTopLevelRoleAndAThreshold) {
  TestRepo repo;
  const std::function<void(json&)> edits[] = {
      [](json& s) { s["roles"].erase("snapshot"); },
      [](json& s) { s["roles"]["root"]["threshold"] = 0; },
      [](json& s) { s["roles"]["root"].erase("keyids"); },
      [](json& s) { s["consistent_snapshot"] = "yes"; },
      [](json& s) { s["keys"] = json::array(); },
  };
  EXPECT_NO_THROW((void)Metadata<Root>::from_bytes(document(repo.root)));
  for (const auto& edit : edits) {
    json s = repo.root;
    edit(s);
    EXPECT_THROW((void)Metadata<Root>::from_bytes(document(s)), MetadataFormatError) << s.dump();
  }
}

TEST(MetadataParse, TimestampNeedsTheSnapshotEntry) {
  json s = TestRepo::common("timestamp");
  s["meta"] = {{"snapshot.json", {{"version", 4}, {"length", 10}, {"hashes", {{"sha256", "ab"}}}}}};
  const auto md = Metadata<Timestamp>::from_bytes(document(s));
  EXPECT_EQ(md->snapshot_meta.version, 4u);
  EXPECT_EQ(md->snapshot_meta.length, 10u);
  for (const json& meta : {json::object(), json{{"snapshot.json", {{"version", 0}}}},
                           json{{"snapshot.json", {{"version", 1}, {"hashes", json::object()}}}},
                           json{{"snapshot.json", {{"version", 1}, {"length", -1}}}}}) {
    s["meta"] = meta;
    EXPECT_THROW((void)Metadata<Timestamp>::from_bytes(document(s)), MetadataFormatError)
        << meta.dump();
  }
}

TEST(ParseExpires, AcceptsOnlyTheUtcForm) {
  using namespace std::chrono;
  EXPECT_EQ(parse_expires("2030-01-01T00:00:00Z"), sys_days{year{2030} / 1 / 1});
  EXPECT_EQ(parse_expires("2028-02-29T23:59:59Z"),
            sys_days{year{2028} / 2 / 29} + hours{23} + minutes{59} + seconds{59});
  EXPECT_EQ(parse_expires("9999-12-31T23:59:59Z"),
            sys_days{year{9999} / 12 / 31} + hours{23} + minutes{59} + seconds{59});
  for (const char* text :
       {"2030-01-01T00:00:00", "2030-01-01T00:00:00.5Z", "2030-01-01 00:00:00Z",
        "2030-01-01t00:00:00z", "2029-02-29T00:00:00Z", "2030-13-01T00:00:00Z",
        "2030-00-10T00:00:00Z", "2030-01-32T00:00:00Z", "2030-01-01T24:00:00Z",
        "2030-01-01T00:60:00Z", "2030-01-01T00:00:60Z", "0000-01-01T00:00:00Z",
        "30-01-01T00:00:00Z", " 2030-01-01T00:00:00Z", "2030-1-01T00:00:00Z", ""}) {
    EXPECT_THROW((void)parse_expires(text), MetadataFormatError) << text;
  }
}

TEST(SignedCommon, ExpiresWhenTheReferenceTimeReachesExpiry) {
  SignedCommon common;
  common.expires = parse_expires("2030-01-01T00:00:00Z");
  const TimePoint at = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};
  EXPECT_TRUE(common.is_expired(at));
  EXPECT_TRUE(common.is_expired(at + std::chrono::milliseconds(1)));
  EXPECT_FALSE(common.is_expired(at - std::chrono::milliseconds(1)));
  common.expires = parse_expires("9999-12-31T23:59:59Z");
  EXPECT_FALSE(common.is_expired(at));
}

// ---- signatures -------------------------------------------------------------------

TEST(VerifyThreshold, CountsDistinctKeysWithValidSignatures) {
  const PrivateKey a = PrivateKey::generate(KeyType::kEcdsaP256);
  const PrivateKey b = PrivateKey::generate(KeyType::kRsaPss);
  const PrivateKey c = PrivateKey::generate(KeyType::kEd25519);
  KeyMap keys;
  for (const PrivateKey* key : {&a, &b, &c}) {
    keys.emplace(key->keyid(), Key::from_json(key->keyid(), key->public_json()));
  }
  keys.emplace("alias-of-a", Key::from_json("alias-of-a", a.public_json()));
  const std::string message = "signed bytes";
  const Signature sig_a{a.keyid(), a.sign_hex(message)};
  const Signature sig_b{b.keyid(), b.sign_hex(message)};
  const Signature sig_c{c.keyid(), c.sign_hex(message)};

  struct Case {
    const char* name;
    std::vector<std::string> keyids;
    std::vector<Signature> signatures;
    bool met;
    std::uint64_t threshold = 2;
  };
  const Case cases[] = {
      {"two keys", {a.keyid(), b.keyid()}, {sig_a, sig_b}, true},
      {"three keys, bogus extras",
       {a.keyid(), b.keyid(), c.keyid()},
       {{"unknown-1", ""}, sig_a, {"unknown-2", sig_b.sig}, {c.keyid(), "00"}, sig_b},
       true},
      {"one signature twice", {a.keyid(), b.keyid()}, {sig_a, sig_a}, false},
      // A keyid repeated among the signatures makes the document invalid,
      // even where the threshold is met without the repetition.
      {"one signature twice, threshold 1", {a.keyid()}, {sig_a, sig_a}, false, 1},
      {"a keyid twice beside a valid signature",
       {a.keyid(), b.keyid()},
       {sig_a, sig_b, {b.keyid(), "00"}},
       false},
      {"an unknown keyid twice",
       {a.keyid()},
       {sig_a, {"unknown", "00"}, {"unknown", "11"}},
       false,
       1},
      {"one keyid listed twice", {a.keyid(), a.keyid()}, {sig_a}, false},
      {"one keyid listed twice, threshold 1", {a.keyid(), a.keyid()}, {sig_a}, true, 1},
      {"one key under two keyids",
       {a.keyid(), "alias-of-a"},
       {sig_a, {"alias-of-a", sig_a.sig}},
       false},
      {"signature by a key not in the role", {a.keyid()}, {sig_a, sig_c}, false},
      {"signature over other bytes",
       {a.keyid(), b.keyid()},
       {sig_a, {b.keyid(), b.sign_hex("other")}},
       false},
      {"signature under the wrong keyid",
       {a.keyid(), b.keyid()},
       {sig_a, {b.keyid(), c.sign_hex(message)}},
       false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const RoleKeys role{t.keyids, t.threshold};
    if (t.met) {
      EXPECT_NO_THROW(verify_threshold("r", keys, role, message, t.signatures));
    } else {
      EXPECT_THROW(verify_threshold("r", keys, role, message, t.signatures), UnsignedMetadataError);
    }
  }
}

// ---- lengths and hashes ----------------------------------------------------------

constexpr const char* kSha256Abc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kSha512Abc =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

TEST(LengthAndHashes, EveryListedHashMustMatch) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> length;
    std::map<std::string, std::string> hashes;
    bool ok;
  };
  const Case cases[] = {
      {"sha256", 3, {{"sha256", kSha256Abc}}, true},
      {"sha512", 3, {{"sha512", kSha512Abc}}, true},
      {"both", 3, {{"sha256", kSha256Abc}, {"sha512", kSha512Abc}}, true},
      {"no length listed", std::nullopt, {{"sha256", kSha256Abc}}, true},
      {"nothing listed", std::nullopt, {}, true},
      {"too short", 4, {{"sha256", kSha256Abc}}, false},
      {"too long", 2, {{"sha256", kSha256Abc}}, false},
      {"one of two wrong", 3, {{"sha256", kSha256Abc}, {"sha512", kSha256Abc}}, false},
      {"upper-case hex",
       3,
       {{"sha256", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"}},
       false},
      {"unknown algorithm beside a good one", 3, {{"sha256", kSha256Abc}, {"md5", "x"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MetaFile meta{1, c.length, c.hashes};
    if (c.ok) {
      EXPECT_NO_THROW(meta.verify_length_and_hashes("abc"));
    } else {
      EXPECT_THROW(meta.verify_length_and_hashes("abc"), LengthOrHashMismatchError);
    }
  }
}

// ---- delegations --------------------------------------------------------------------

TEST(Delegations, ListsResponsibleRolesInOrder) {
  const std::string hash = sha256_hex("dir/file.txt");
  Delegations d;
  d.roles = std::vector<DelegatedRole>{
      {"by-hash", {{}, 1}, false, std::nullopt, std::vector<std::string>{"00", hash.substr(0, 3)}},
      {"other-dir", {{}, 1}, true, std::vector<std::string>{"other/*"}, std::nullopt},
      {"dir", {{}, 1}, true, std::vector<std::string>{"dir/*"}, std::nullopt},
      {"all", {{}, 1}, false, std::vector<std::string>{"*", "*/*"}, std::nullopt},
  };
  std::vector<std::string> names;
  std::vector<bool> terminating;
  for (const auto& m : d.roles_for_target("dir/file.txt")) {
    names.push_back(m.name);
    terminating.push_back(m.terminating);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"by-hash", "dir", "all"}));
  EXPECT_EQ(terminating, (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(d.role_keys("dir").has_value());
  EXPECT_FALSE(d.role_keys("none").has_value());
}

// sha256("targetpath") begins 2488e68c.
TEST(SuccinctRoles, BinOfATargetIsTheLeadingBitsOfItsHash) {
  struct Case {
    unsigned bits;
    const char* role;
  };
  const Case cases[] = {{1, "bins-0"},    {3, "bins-1"},     {8, "bins-24"},
                        {10, "bins-092"}, {16, "bins-2488"}, {32, "bins-2488e68c"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    const SuccinctRoles bins{{{}, 1}, c.bits, "bins"};
    EXPECT_EQ(bins.role_for_target("targetpath"), c.role);
    EXPECT_TRUE(bins.is_delegated_role(c.role));
  }
}

TEST(SuccinctRoles, KnowsExactlyItsBinNames) {
  const SuccinctRoles bins{{{}, 1}, 3, "bins"};
  EXPECT_EQ(bins.bin_count(), 8u);
  EXPECT_EQ(bins.bin_name(0), "bins-0");
  EXPECT_EQ(bins.bin_name(7), "bins-7");
  for (const char* name : {"bins-0", "bins-7"}) EXPECT_TRUE(bins.is_delegated_role(name)) << name;
  for (const char* name : {"bins-8", "bins-f", "bins-00", "bins-", "bins0", "other-0", "bins-A"}) {
    EXPECT_FALSE(bins.is_delegated_role(name)) << name;
  }
  const SuccinctRoles wide{{{}, 1}, 8, "p"};
  EXPECT_TRUE(wide.is_delegated_role("p-ff"));
  EXPECT_FALSE(wide.is_delegated_role("p-FF"));
  EXPECT_FALSE(wide.is_delegated_role("p-100"));

  Delegations d;
  d.succinct_roles = bins;
  const auto matches = d.roles_for_target("targetpath");
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].name, "bins-1");
  EXPECT_TRUE(matches[0].terminating);
  EXPECT_TRUE(d.role_keys("bins-5").has_value());
  EXPECT_FALSE(d.role_keys("bins-8").has_value());
}

}  // namespace
}  // namespace tuf
