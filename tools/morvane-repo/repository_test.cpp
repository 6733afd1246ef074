#include "tools/morvane-repo/repository.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "release/archive.h"
#include "tests/support/support.h"
#include "tests/support/support_files.h"
#include "tools/morvane-repo/files.h"
#include "tools/morvane-repo/metadata.h"
#include "tuf/canonical_json.h"
#include "tuf/keys.h"
#include "tuf/trusted_set.h"

namespace morvane_repo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::names_in;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::Umask;
using testsupport::write_file;
using namespace std::chrono_literals;

const Clock::time_point kNow = std::chrono::sys_days{std::chrono::January / 1 / 2025} + 12h;

// --- release archives made with libarchive ---

struct Entry {
  enum Kind { kFile, kDir, kSymlink, kHardlink, kFifo };
  std::string name;
  Kind kind = kFile;
  std::string data;  // file content or link target
  unsigned mode = 0644;
};

void write_archive(const fs::path& path, const std::vector<Entry>& entries, bool gzip = true) {
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case Entry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case Entry::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case Entry::kFifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name;
    if (e.kind == Entry::kFile) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

const std::vector<Entry> kGoodTree = {{"app", Entry::kDir, ""},
                                      {"app/main", Entry::kFile, "the program"},
                                      {"app/current", Entry::kSymlink, "../root.json"},
                                      {"root.json", Entry::kFile, "{}"},
                                      {"app/main-again", Entry::kHardlink, "./app/main"}};

// `entries` with the root.json that `repo` publishes now.
std::vector<Entry> shipping_root_of(const fs::path& repo, std::vector<Entry> entries) {
  for (Entry& entry : entries) {
    if (entry.name == "root.json") entry.data = read_file(repo / "metadata" / "root.json");
  }
  return entries;
}

// --- what a client checks, written independently of the publisher ---

std::string hex_digest(const EVP_MD* md, const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// Distinct keys of `role` in `root` (a signed part) with a valid signature on `doc`.
std::size_t valid_signatures(const json& doc, const json& root, const std::string& role) {
  const std::string message = tuf::canonical_json(doc.at("signed"));
  const json& keyids = root.at("roles").at(role).at("keyids");
  std::set<std::string> good;
  for (const json& signature : doc.at("signatures")) {
    const std::string keyid = signature.at("keyid");
    if (std::find(keyids.begin(), keyids.end(), keyid) == keyids.end()) continue;
    const tuf::Key key = tuf::Key::from_json(keyid, root.at("keys").at(keyid));
    if (key.verify(signature.at("sig").get<std::string>(), message)) good.insert(keyid);
  }
  return good.size();
}

struct Published {
  json root, targets, snapshot, timestamp;
  std::int64_t version(const json& doc) const { return doc.at("signed").at("version"); }
  std::string expires(const json& doc) const { return doc.at("signed").at("expires"); }
};

// Loads the repository the way a client would, expecting every check to pass:
// signatures to threshold, listed versions, lengths and hashes, and both
// hash-prefixed copies of every target.
Published expect_valid_repository(const fs::path& dir) {
  const fs::path metadata = dir / "metadata";
  Published p;
  const std::string root_bytes = read_file(metadata / "root.json");
  p.root = json::parse(root_bytes);
  const json& root = p.root.at("signed");
  EXPECT_EQ(read_file(metadata / fmt::format("{}.root.json", p.version(p.root))), root_bytes);
  EXPECT_EQ(valid_signatures(p.root, root, "root"), 1u);
  EXPECT_EQ(root.at("consistent_snapshot"), true);

  p.timestamp = json::parse(read_file(metadata / "timestamp.json"));
  EXPECT_EQ(valid_signatures(p.timestamp, root, "timestamp"), 1u);
  const auto load_listed = [&](const json& parent, const std::string& role) {
    const json& meta = parent.at("signed").at("meta").at(role + ".json");
    const std::string bytes =
        read_file(metadata / fmt::format("{}.{}.json", meta.at("version").get<int>(), role));
    EXPECT_EQ(meta.at("length"), bytes.size()) << role;
    EXPECT_EQ(meta.at("hashes").at("sha256"), hex_digest(EVP_sha256(), bytes)) << role;
    json doc = json::parse(bytes);
    EXPECT_EQ(doc.at("signed").at("version"), meta.at("version")) << role;
    EXPECT_EQ(doc.at("signed").at("_type"), role);
    EXPECT_EQ(valid_signatures(doc, root, role), 1u) << role;
    return doc;
  };
  p.snapshot = load_listed(p.timestamp, "snapshot");
  p.targets = load_listed(p.snapshot, "targets");
  for (const auto& [name, entry] : p.targets.at("signed").at("targets").items()) {
    for (const auto& [algorithm, md] :
         {std::pair{"sha256", EVP_sha256()}, std::pair{"sha512", EVP_sha512()}}) {
      const std::string hash = entry.at("hashes").at(algorithm);
      const std::string bytes = read_file(dir / "targets" / (hash + "." + name));
      EXPECT_EQ(bytes.size(), entry.at("length")) << name;
      EXPECT_EQ(hex_digest(md, bytes), hash) << name << " " << algorithm;
    }
  }
  return p;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const PublishError& e) {
    return e.what();
  }
  return "(no error)";
}

// --- the whole life of a repository, for each key type ---

class RepositoryLife : public ::testing::TestWithParam<tuf::KeyType> {};

TEST_P(RepositoryLife, EveryStepLeavesARepositoryThatVerifies) {
  TempDir tmp;
  const fs::path repo = tmp.path() / "repo";
  (void)init_repository(repo, {GetParam(), {}}, kNow);
  const Published v1 = expect_valid_repository(repo);
  for (const json* doc : {&v1.root, &v1.targets, &v1.snapshot, &v1.timestamp}) {
    EXPECT_EQ(v1.version(*doc), 1);
    EXPECT_EQ(doc->at("signed").at("spec_version"), "1.0.31");
  }
  EXPECT_EQ(v1.expires(v1.root), "2026-01-01T12:00:00Z");
  EXPECT_EQ(v1.expires(v1.targets), "2025-04-01T12:00:00Z");
  EXPECT_EQ(v1.expires(v1.snapshot), "2025-01-08T12:00:00Z");
  EXPECT_EQ(v1.expires(v1.timestamp), "2025-01-02T12:00:00Z");
  EXPECT_EQ(v1.targets.at("signed").at("targets"), json::object());
  const json& v1_keys = v1.root.at("signed").at("keys");
  EXPECT_EQ(v1_keys.size(), 4u);
  const std::string keytype = v1_keys.begin()->at("keytype");

  const fs::path archive = tmp.path() / "Morvane-7.1.tar.gz";
  std::vector<Entry> release_tree = shipping_root_of(repo, kGoodTree);
  release_tree.push_back({"version", Entry::kFile, "7.1\n"});
  write_archive(archive, release_tree);
  const std::vector<std::string> changes = {"Schnellere Sicherung", "Größere \"Pakete\""};
  const AddResult added = add_release(repo, {archive, "7.1", changes}, kNow + 1h);
  EXPECT_EQ(added.target_name, "Morvane-7.1.tar.gz");
  EXPECT_TRUE(added.ships_root_json);
  const Published v2 = expect_valid_repository(repo);
  EXPECT_EQ(v2.version(v2.root), 1);
  EXPECT_EQ(v2.version(v2.targets), 2);
  EXPECT_EQ(v2.version(v2.snapshot), 2);
  EXPECT_EQ(v2.version(v2.timestamp), 2);
  EXPECT_EQ(v2.expires(v2.targets), "2025-04-01T13:00:00Z");
  const std::string archive_bytes = read_file(archive);
  const json& entry = v2.targets.at("signed").at("targets").at("Morvane-7.1.tar.gz");
  EXPECT_EQ(entry.at("length"), archive_bytes.size());
  EXPECT_EQ(entry.at("hashes").at("sha512"), hex_digest(EVP_sha512(), archive_bytes));
  EXPECT_EQ(entry.at("custom"), json({{"changes", changes}}));

  (void)rotate_keys(repo, {{Role::kRoot, Role::kTargets, Role::kSnapshot, Role::kTimestamp}, {}},
                    kNow + 2h);
  const Published v3 = expect_valid_repository(repo);
  EXPECT_EQ(v3.version(v3.root), 2);
  EXPECT_EQ(v3.version(v3.targets), 3);
  EXPECT_EQ(v3.version(v3.snapshot), 3);
  EXPECT_EQ(v3.version(v3.timestamp), 3);
  // Root 2 is trusted by a client that knows only root 1.
  EXPECT_EQ(valid_signatures(v3.root, v1.root.at("signed"), "root"), 1u);
  EXPECT_EQ(v3.root.at("signatures").size(), 2u);
  const json& v3_keys = v3.root.at("signed").at("keys");
  for (const auto& [keyid, key] : v3_keys.items()) {
    EXPECT_FALSE(v1_keys.contains(keyid));
    EXPECT_EQ(key.at("keytype"), keytype);
  }
  EXPECT_EQ(v3.targets.at("signed").at("targets"), v2.targets.at("signed").at("targets"));
  EXPECT_EQ(names_in(repo / "keys").size(), 5u);  // four keys and retired/
  EXPECT_EQ(names_in(repo / "keys" / "retired").size(), 4u);
  for (const auto& [keyid, key] : v1_keys.items()) {
    bool retired = false;
    for (const std::string& name : names_in(repo / "keys" / "retired")) {
      retired = retired || name.find(keyid.substr(0, 16)) != std::string::npos;
    }
    EXPECT_TRUE(retired) << keyid;
  }

  (void)refresh_repository(repo, {}, kNow + 24h);
  const Published v4 = expect_valid_repository(repo);
  EXPECT_EQ(v4.version(v4.root), 2);
  EXPECT_EQ(v4.version(v4.targets), 3);
  EXPECT_EQ(v4.version(v4.snapshot), 4);
  EXPECT_EQ(v4.version(v4.timestamp), 4);
  EXPECT_EQ(v4.expires(v4.timestamp), "2025-01-03T12:00:00Z");

  const RepositoryStatus status = repository_status(repo, kNow + 24h);
  EXPECT_EQ(status.roles.at(Role::kTimestamp).version, 4);
  EXPECT_EQ(status.roles.at(Role::kRoot).keyid,
            v4.root.at("signed").at("roles").at("root").at("keyids").at(0));
  EXPECT_EQ(status.releases, std::vector<std::string>{"Morvane-7.1.tar.gz"});
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, RepositoryLife, ::testing::ValuesIn(tuf::kKeyTypes),
                         [](const auto& info) {
                           return std::string(tuf::keytype_name(info.param));
                         });

// --- single commands, on ed25519 repositories ---

class Repository : public ::testing::Test {
 protected:
  void SetUp() override { (void)init_repository(repo_, {}, kNow); }

  // An archive of `entries`, its root.json replaced by the repository's.
  fs::path archive(const std::string& name, const std::vector<Entry>& entries = kGoodTree) {
    const fs::path path = tmp_.path() / name;
    write_archive(path, shipping_root_of(repo_, entries));
    return path;
  }

  TempDir tmp_;
  const fs::path repo_ = tmp_.path() / "repo";
};

TEST_F(Repository, KeysAreOwnerOnlyAndPublishedFilesWorldReadable) {
  (void)add_release(repo_, {archive("Morvane-7.0.tar.gz"), "7.0", {}}, kNow);
  (void)rotate_keys(repo_, {{Role::kRoot}, {}}, kNow);
  EXPECT_EQ(mode_of(repo_ / "keys"), 0700u);
  EXPECT_EQ(mode_of(repo_ / "keys" / "retired"), 0700u);
  for (const fs::path& dir : {repo_ / "keys", repo_ / "keys" / "retired"}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
      }
    }
  }
  EXPECT_EQ(mode_of(repo_ / "published.json"), 0600u);
  for (const fs::path& dir : {repo_ / "metadata", repo_ / "targets"}) {
    EXPECT_EQ(mode_of(dir), 0755u);
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_EQ(mode_of(entry.path()), 0644u) << entry.path();
    }
  }
}

// The mode everything that init, add and refresh create must have.
mode_t expected_mode(const fs::path& repo, const fs::path& path) {
  const fs::path relative = path.lexically_relative(repo);
  const std::string first = relative.begin()->string();
  if (fs::is_directory(fs::symlink_status(path))) return first == "keys" ? 0700 : 0755;
  if (first == "keys" || relative == "published.json") return 0600;
  return 0644;
}

TEST(RepositoryModes, WhatThePublisherCreatesHasItsModeWhateverTheUmask) {
  for (const mode_t mask : {0000, 0002, 0022, 0077}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    TempDir tmp;
    const fs::path parent = tmp.path() / "published";
    const fs::path repo = parent / "repo";
    const fs::path archive = tmp.path() / "Morvane-7.1.tar.gz";
    const Umask umask(mask);
    (void)init_repository(repo, {}, kNow);
    write_archive(archive, shipping_root_of(repo, kGoodTree));
    (void)add_release(repo, {archive, "7.1", {}}, kNow + 1h);
    (void)refresh_repository(repo, {std::nullopt, /*targets=*/true, /*root=*/true}, kNow + 2h);
    EXPECT_EQ(mode_of(parent), 0755u);
    EXPECT_EQ(mode_of(repo), 0755u);
    std::size_t seen = 0;
    for (const auto& entry : fs::recursive_directory_iterator(repo)) {
      EXPECT_EQ(mode_of(entry.path()), expected_mode(repo, entry.path())) << entry.path();
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
      ++seen;
    }
    // morvane-repo.json, published.json, keys/ with four keys, metadata/ with
    // two roots, root.json, three targets and snapshot versions and
    // timestamp.json, targets/ with one release under two names.
    EXPECT_EQ(seen, 2u + 5u + 11u + 3u);
    EXPECT_EQ(mode_of(repo / "morvane-repo.json"), 0644u);
  }
}

// Settings, record, pending root and keys decide what is signed without a
// signature to check them by: nobody but their owner, who is the publisher's
// user or root, may change them.
TEST_F(Repository, StateThatOthersCouldChangeIsRefused) {
  const json root = json::parse(read_file(repo_ / "metadata" / "root.json"))["signed"];
  const std::string targets_keyid = root["roles"]["targets"]["keyids"][0];
  const fs::path targets_key = repo_ / "keys" / ("targets-" + targets_keyid.substr(0, 16) + ".pem");
  const fs::path settings = repo_ / "morvane-repo.json";
  const fs::path record = repo_ / "published.json";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t me = ::geteuid();
  const auto writable = [](const fs::path& path, const char* mode) {
    return path.string() + ": writable by other users (mode " + mode +
           "), who could change what morvane-repo signs; check its content and make it "
           "writable by its owner only with chmod go-w";
  };
  const auto foreign = [&](const fs::path& path) {
    return fmt::format(
        "{}: owned by another user (uid {}), who could change what morvane-repo signs; check "
        "its content and give it to the user running morvane-repo (uid {}) with chown",
        path.string(), nobody->pw_uid, me);
  };
  const struct {
    const char* name;
    fs::path file;
    mode_t mode;
    bool give_away;
    std::string message;
  } cases[] = {
      {"settings writable by the group", settings, 0664, false, writable(settings, "0664")},
      {"settings writable by everyone", settings, 0646, false, writable(settings, "0646")},
      {"settings of another user", settings, 0644, true, foreign(settings)},
      {"record writable by the group", record, 0620, false, writable(record, "0620")},
      {"record of another user", record, 0600, true, foreign(record)},
      {"key of another user", targets_key, 0600, true, foreign(targets_key)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.give_away && me != 0) {
      ADD_FAILURE() << "giving a file to another user needs root";
      continue;
    }
    const std::string before = read_file(repo_ / "metadata" / "timestamp.json");
    const mode_t mode_before = mode_of(c.file);
    fs::permissions(c.file, fs::perms(c.mode));
    if (c.give_away) {
      ASSERT_EQ(::chown(c.file.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)), 0);
    }
    EXPECT_EQ(message_of([&] {
                (void)refresh_repository(repo_, {std::nullopt, /*targets=*/true, false}, kNow);
              }),
              c.message);
    EXPECT_TRUE(read_file(repo_ / "metadata" / "timestamp.json") == before)
        << "timestamp.json was signed again";
    if (c.give_away) {
      ASSERT_EQ(::chown(c.file.c_str(), me, static_cast<gid_t>(-1)), 0);
    }
    fs::permissions(c.file, fs::perms(mode_before));
  }
  (void)refresh_repository(repo_, {std::nullopt, /*targets=*/true, false}, kNow);
}

TEST_F(Repository, ASecondReleaseOfOneVersionIsRefusedAndChangesNothing) {
  (void)add_release(repo_, {archive("Morvane-7.1.tar.gz"), "7.1", {"Eins"}}, kNow);
  const std::string timestamp = read_file(repo_ / "metadata" / "timestamp.json");
  const auto targets = names_in(repo_ / "targets");
  const fs::path other = archive("other.tar.gz", {{"root.json", Entry::kFile, "[]"}});
  for (const char* version : {"7.1", "7.1.0"}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(message_of([&] {
                (void)add_release(repo_, {other, version, {}}, kNow);
              }),
              fmt::format("version {} is published already as Morvane-7.1.tar.gz", version));
  }
  EXPECT_EQ(read_file(repo_ / "metadata" / "timestamp.json"), timestamp);
  EXPECT_EQ(names_in(repo_ / "targets"), targets);
  // Other versions still go in, under their own names.
  EXPECT_EQ(add_release(repo_, {other, "7.1rc1", {}}, kNow).target_name, "Morvane-7.1rc1.tar.gz");
  const fs::path bare = archive("bare.tar.gz", {{"app/main", Entry::kFile, "x"}});
  EXPECT_FALSE(add_release(repo_, {bare, "7.10", {}}, kNow).ships_root_json);
}

TEST_F(Repository, ReleasesTheClientCouldNotUseAreRefused) {
  const std::string plain = (tmp_.path() / "plain.tar.gz").string();
  write_archive(plain, kGoodTree, /*gzip=*/false);
  const std::string junk = (tmp_.path() / "junk.tar.gz").string();
  write_file(junk, "not an archive at all, just text that is long enough to look at");
  // The root of another repository, as a release made for the wrong one would ship.
  const fs::path foreign_root = tmp_.path() / "foreign.tar.gz";
  (void)init_repository(tmp_.path() / "other", {}, kNow);
  write_archive(foreign_root, shipping_root_of(tmp_.path() / "other", kGoodTree));
  const auto with = [&](const std::string& name, std::vector<Entry> extra) {
    std::vector<Entry> entries = kGoodTree;
    entries.insert(entries.end(), extra.begin(), extra.end());
    return archive(name, entries).string();
  };
  // One entry more than the update client unpacks.
  std::vector<Entry> crowd;
  const std::size_t crowd_size = release::kMaxUnpackedEntries + 1 - kGoodTree.size();
  for (std::size_t i = 0; i < crowd_size; ++i) {
    crowd.push_back({"many/" + std::to_string(i), Entry::kFile, "x"});
  }
  const std::string crowded = with("crowded.tar.gz", crowd);
  const struct {
    std::string archive;
    std::string version;
    std::vector<std::string> changes;
    std::string message;
    bool prefix_only = false;  // the rest comes from libarchive
  } cases[] = {
      {crowded,
       "7.1",
       {},
       crowded + ": the update client stops unpacking at entry \"many/" +
           std::to_string(crowd_size - 1) + "\": the archive holds more than " +
           std::to_string(release::kMaxUnpackedEntries) + " entries"},
      {with("a.tar.gz", {}),
       "7.1-beta",
       {},
       "\"7.1-beta\" is not written in the normalised form 7.1b0"},
      {with("b.tar.gz", {}),
       "7.1",
       {"gut", "zwei\nZeilen"},
       "change 2 contains a control character (one line per change)"},
      {with("Morvane-7.2.tar.gz", {}),
       "7.3",
       {},
       (tmp_.path() / "Morvane-7.2.tar.gz").string() +
           ": the archive's name says version 7.2, not 7.3"},
      {(tmp_.path() / "missing.tar.gz").string(),
       "7.1",
       {},
       (tmp_.path() / "missing.tar.gz").string() + ": cannot open: No such file or directory"},
      {plain, "7.1", {}, plain + ": not gzip-compressed"},
      {junk, "7.1", {}, junk + ": not a gzip-compressed tar archive", true},
      {archive("empty.tar.gz", {}).string(),
       "7.1",
       {},
       (tmp_.path() / "empty.tar.gz").string() + ": the archive is empty"},
      {with("abs.tar.gz", {{"/etc/cron.d/x", Entry::kFile, "x"}}),
       "7.1",
       {},
       (tmp_.path() / "abs.tar.gz").string() +
           ": entry \"/etc/cron.d/x\" does not stay inside the install tree"},
      {with("up.tar.gz", {{"app/../../x", Entry::kFile, "x"}}),
       "7.1",
       {},
       (tmp_.path() / "up.tar.gz").string() +
           ": entry \"app/../../x\" does not stay inside the install tree"},
      {with("abslink.tar.gz", {{"lib", Entry::kSymlink, "/usr/lib"}}),
       "7.1",
       {},
       (tmp_.path() / "abslink.tar.gz").string() +
           ": symbolic link \"lib\" points outside the install tree"},
      {with("uplink.tar.gz", {{"app/up", Entry::kSymlink, "../../etc"}}),
       "7.1",
       {},
       (tmp_.path() / "uplink.tar.gz").string() +
           ": symbolic link \"app/up\" points outside the install tree"},
      // The client's rules on Windows, whichever system the release is for.
      {with("drive.tar.gz", {{"C:evil", Entry::kFile, "x"}}),
       "7.1",
       {},
       (tmp_.path() / "drive.tar.gz").string() +
           ": entry \"C:evil\" is refused by the update client: its name starts with the "
           "drive letter \"C:\""},
      {with("stream.tar.gz", {{"app/main.exe:evil", Entry::kFile, "x"}}),
       "7.1",
       {},
       (tmp_.path() / "stream.tar.gz").string() +
           ": entry \"app/main.exe:evil\" is refused by the update client: its name holds "
           "\":\" in \"main.exe:evil\", a drive or data stream on Windows"},
      {with("device.tar.gz", {{"lib", Entry::kSymlink, "../NUL"}}),
       "7.1",
       {},
       (tmp_.path() / "device.tar.gz").string() +
           ": link \"lib\" is refused by the update client: its target has the part \"NUL\", a "
           "device name on Windows"},
      {with("behind.tar.gz", {{"lib", Entry::kSymlink, "app"}, {"lib/x", Entry::kFile, "x"}}),
       "7.1",
       {},
       (tmp_.path() / "behind.tar.gz").string() +
           ": entry \"lib/x\" lies behind the symbolic link \"lib\", which the update client "
           "refuses"},
      {with("hard.tar.gz", {{"h", Entry::kHardlink, "../x"}}),
       "7.1",
       {},
       (tmp_.path() / "hard.tar.gz").string() +
           ": hard link \"h\" points outside the install tree"},
      {with("dotlink.tar.gz", {{"app/again", Entry::kSymlink, "main/../main"}}),
       "7.1",
       {},
       (tmp_.path() / "dotlink.tar.gz").string() +
           ": symbolic link \"app/again\" has \"..\" after a name in its target, which the "
           "update client refuses"},
      {with("hard-dir.tar.gz", {{"h", Entry::kHardlink, "app"}}),
       "7.1",
       {},
       (tmp_.path() / "hard-dir.tar.gz").string() +
           ": hard link \"h\" does not point to a file earlier in the archive"},
      {with("hard-later.tar.gz", {{"h", Entry::kHardlink, "later"}, {"later", Entry::kFile, "x"}}),
       "7.1",
       {},
       (tmp_.path() / "hard-later.tar.gz").string() +
           ": hard link \"h\" does not point to a file earlier in the archive"},
      {with("fifo.tar.gz", {{"pipe", Entry::kFifo, ""}}),
       "7.1",
       {},
       (tmp_.path() / "fifo.tar.gz").string() +
           ": entry \"pipe\" is neither a file, a directory nor a link"},
      {with("wide.tar.gz", {{"app/tool", Entry::kFile, "x", 0666}}),
       "7.1",
       {},
       (tmp_.path() / "wide.tar.gz").string() +
           ": entry \"app/tool\" is writable by group or others (mode 0666)"},
      {with("wide-dir.tar.gz", {{"lib", Entry::kDir, "", 0777}}),
       "7.1",
       {},
       (tmp_.path() / "wide-dir.tar.gz").string() +
           ": entry \"lib/\" is writable by group or others (mode 0777)"},
      {with("cache.tar.gz", {{"update_cache/metadata/root.json", Entry::kFile, "{}"}}),
       "7.1",
       {},
       (tmp_.path() / "cache.tar.gz").string() +
           ": entry \"update_cache/metadata/root.json\" would overwrite the installer's own "
           "working files"},
      {with("script.tar.gz", {{"./update_and_restart.sh", Entry::kFile, "x"}}),
       "7.1",
       {},
       (tmp_.path() / "script.tar.gz").string() +
           ": entry \"./update_and_restart.sh\" would overwrite the installer's own working "
           "files"},
      {with("version.tar.gz", {{"version", Entry::kFile, "7.0\n"}}),
       "7.1",
       {},
       (tmp_.path() / "version.tar.gz").string() +
           ": its file \"version\" does not hold the version 7.1 and a line end; pack the tree "
           "of a build as 7.1 (the release-tree target)"},
      {with("long-version.tar.gz", {{"./version", Entry::kFile, std::string(65, '7')}}),
       "7.1",
       {},
       (tmp_.path() / "long-version.tar.gz").string() +
           ": version is not a plain file of at most 64 bytes"},
      {foreign_root.string(),
       "7.1",
       {},
       foreign_root.string() +
           ": its root.json is not a root that this repository published; pack " +
           (repo_ / "metadata" / "root.json").string() + " instead"},
  };
  const std::string timestamp = read_file(repo_ / "metadata" / "timestamp.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string message = message_of([&] {
      (void)add_release(repo_, {c.archive, c.version, c.changes}, kNow);
    });
    if (c.prefix_only) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  EXPECT_EQ(read_file(repo_ / "metadata" / "timestamp.json"), timestamp);
  EXPECT_TRUE(names_in(repo_ / "targets").empty());
}

TEST_F(Repository, RefreshSignsWhatItIsAskedTo) {
  const struct {
    const char* name;
    RefreshOptions options;
    int root, targets;
    const char* snapshot_expires;
    const char* timestamp_expires;
  } cases[] = {
      {"plain", {}, 1, 1, "2025-01-09T12:00:00Z", "2025-01-03T12:00:00Z"},
      {"days", {14, false, false}, 1, 1, "2025-01-16T12:00:00Z", "2025-01-16T12:00:00Z"},
      {"targets", {{}, true, false}, 1, 2, "2025-01-09T12:00:00Z", "2025-01-03T12:00:00Z"},
      {"root", {{}, false, true}, 2, 1, "2025-01-09T12:00:00Z", "2025-01-03T12:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path repo = tmp.path() / "repo";
    (void)init_repository(repo, {}, kNow);
    const json root_key = json::parse(read_file(repo / "metadata" / "root.json"))["signed"]["keys"];
    (void)refresh_repository(repo, c.options, kNow + 24h);
    const Published p = expect_valid_repository(repo);
    EXPECT_EQ(p.version(p.root), c.root);
    EXPECT_EQ(p.version(p.targets), c.targets);
    EXPECT_EQ(p.version(p.snapshot), 2);
    EXPECT_EQ(p.version(p.timestamp), 2);
    EXPECT_EQ(p.expires(p.snapshot), c.snapshot_expires);
    EXPECT_EQ(p.expires(p.timestamp), c.timestamp_expires);
    EXPECT_EQ(p.root["signed"]["keys"], root_key);
  }
}

TEST_F(Repository, ExpiryPeriodsChosenAtInitApplyToLaterCommands) {
  TempDir tmp;
  const fs::path repo = tmp.path() / "repo";
  (void)init_repository(repo, {tuf::KeyType::kEd25519, {30, 20, 10, 2}}, kNow);
  const fs::path release = tmp.path() / "Morvane-7.1.tar.gz";
  write_archive(release, shipping_root_of(repo, kGoodTree));
  (void)add_release(repo, {release, "7.1", {}}, kNow + 24h);
  (void)rotate_keys(repo, {{Role::kRoot}, {}}, kNow + 48h);
  const Published p = expect_valid_repository(repo);
  EXPECT_EQ(p.expires(p.root), "2025-02-02T12:00:00Z");
  EXPECT_EQ(p.expires(p.targets), "2025-01-22T12:00:00Z");
  EXPECT_EQ(p.expires(p.snapshot), "2025-01-13T12:00:00Z");
  EXPECT_EQ(p.expires(p.timestamp), "2025-01-05T12:00:00Z");
}

// A rotation that stopped right after writing 2.root.json: root.json, the
// other metadata and the old key files are as before it.
TEST_F(Repository, ANewerRootThanRootJsonIsTheOneBuiltOn) {
  const fs::path metadata = repo_ / "metadata";
  const fs::path before = tmp_.path() / "metadata-before";
  fs::copy(metadata, before);
  fs::copy_file(repo_ / "published.json", tmp_.path() / "published-before.json");
  (void)rotate_keys(repo_, {{Role::kRoot, Role::kTargets}, {}}, kNow);
  for (const auto& entry : fs::directory_iterator(repo_ / "keys" / "retired")) {
    fs::rename(entry.path(), repo_ / "keys" / entry.path().filename());
  }
  fs::copy_file(metadata / "2.root.json", before / "2.root.json");
  fs::remove_all(metadata);
  fs::rename(before, metadata);
  fs::rename(tmp_.path() / "published-before.json", repo_ / "published.json");

  const RepositoryStatus status = refresh_repository(repo_, {}, kNow + 1h);
  const Published p = expect_valid_repository(repo_);
  EXPECT_EQ(p.version(p.root), 2);
  EXPECT_EQ(p.version(p.targets), 2);  // signed again, by the new targets key
  EXPECT_EQ(status.notes.size(), 2u);  // the old root and targets keys, retired again
  EXPECT_EQ(names_in(repo_ / "keys" / "retired").size(), 2u);
}

TEST_F(Repository, CommandsRefuseRepositoriesTheyCannotTrust) {
  const json root = json::parse(read_file(repo_ / "metadata" / "root.json"))["signed"];
  const std::string targets_keyid = root["roles"]["targets"]["keyids"][0];
  const fs::path targets_key = repo_ / "keys" / ("targets-" + targets_keyid.substr(0, 16) + ".pem");
  const struct {
    const char* name;
    std::function<void()> damage;
    std::string message;
  } cases[] = {
      {"key readable by others", [&] { fs::permissions(targets_key, fs::perms(0644)); },
       targets_key.string() +
           ": other users may access this key (mode 0644); make it owner-only with chmod 600"},
      {"another key in the file",
       [&] {
         fs::remove(targets_key);
         write_private_file(targets_key,
                            tuf::PrivateKey::generate(tuf::KeyType::kEd25519).to_pem());
       },
       targets_key.string() + ": not the targets key that root.json lists"},
      {"no key", [&] { fs::remove(targets_key); },
       targets_key.string() + ": cannot open: No such file or directory"},
      {"not a key",
       [&] {
         fs::remove(targets_key);
         write_private_file(targets_key, "-----BEGIN PRIVATE KEY-----\n");
       },
       targets_key.string() + ": not a readable ed25519 private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path saved = tmp_.path() / "key.pem";
    fs::copy_file(targets_key, saved);
    c.damage();
    EXPECT_EQ(message_of([&] {
                (void)refresh_repository(repo_, {{}, /*targets=*/true, false}, kNow);
              }),
              c.message);
    fs::remove(targets_key);
    fs::rename(saved, targets_key);
    fs::permissions(targets_key, fs::perms(0600));
  }
  (void)refresh_repository(repo_, {}, kNow);
}

TEST_F(Repository, OneCommandAtATimeAndOnlyOnRepositories) {
  {
    DirectoryLock held(repo_);
    EXPECT_EQ(message_of([&] { (void)refresh_repository(repo_, {}, kNow); }),
              repo_.string() + ": another morvane-repo is working on this repository");
  }
  (void)refresh_repository(repo_, {}, kNow);

  EXPECT_EQ(message_of([&] { (void)init_repository(repo_, {}, kNow); }),
            repo_.string() + ": exists and is not an empty directory");
  EXPECT_EQ(message_of([&] { (void)refresh_repository(tmp_.path(), {}, kNow); }),
            tmp_.path().string() + ": not a repository (no metadata/root.json)");
  EXPECT_EQ(message_of([&] {
              (void)refresh_repository(repo_, {0, false, false}, kNow);
            }),
            "refresh: 0 days is outside 1 to 3650");
}

// A client of this repository, from the tuf library: trusting `root_bytes`,
// it walks every newer N.root.json and then timestamp → snapshot → targets.
void expect_client_accepts(const fs::path& repo, const std::string& root_bytes,
                           Clock::time_point now) {
  const fs::path metadata = repo / "metadata";
  try {
    tuf::TrustedMetadataSet set(root_bytes, now);
    for (std::uint64_t v = set.root()->version + 1;
         fs::exists(metadata / fmt::format("{}.root.json", v)); ++v) {
      (void)set.update_root(read_file(metadata / fmt::format("{}.root.json", v)));
    }
    (void)set.update_timestamp(read_file(metadata / "timestamp.json"));
    (void)set.update_snapshot(
        read_file(metadata / fmt::format("{}.snapshot.json",
                                         set.timestamp()->signed_data().snapshot_meta.version)));
    (void)set.update_targets(read_file(
        metadata / fmt::format("{}.targets.json",
                               set.snapshot()->signed_data().meta.at("targets.json").version)));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the client refuses the repository: " << e.what();
  }
}

// Metadata signed by a key that is not the repository's.
std::string forged(json signed_part, const std::vector<const tuf::PrivateKey*>& keys) {
  return metadata_bytes(sign_metadata(std::move(signed_part), keys));
}

// Changes the metadata file `path` by hand, its signatures left as they were.
void edit_metadata(const fs::path& path, const std::function<void(json&)>& change) {
  json doc = json::parse(read_file(path));
  change(doc);
  write_file(path, metadata_bytes(doc));
}

// An extra release in `metadata`/2.targets.json, a copy of Morvane-7.1.tar.gz.
void add_release_by_hand(const fs::path& metadata) {
  edit_metadata(metadata / "2.targets.json", [](json& doc) {
    json& targets = doc["signed"]["targets"];
    targets["Morvane-9.9.tar.gz"] = targets["Morvane-7.1.tar.gz"];
  });
}

// Lists `bytes` as `name` in the meta of a snapshot or timestamp `doc`.
void relist(json& doc, const std::string& name, const std::string& bytes) {
  json& meta = doc["signed"]["meta"][name];
  meta["length"] = bytes.size();
  meta["hashes"]["sha256"] = hex_digest(EVP_sha256(), bytes);
}

// Makes timestamp, snapshot and targets list each other's lengths and hashes
// again after add_release_by_hand; only the signatures still tell.
void relist_by_hand(const fs::path& metadata) {
  const auto listed = [&](const fs::path& parent, const std::string& role) {
    const json doc = json::parse(read_file(parent));
    const int version = doc.at("signed").at("meta").at(role + ".json").at("version");
    return metadata / fmt::format("{}.{}.json", version, role);
  };
  const fs::path timestamp = metadata / "timestamp.json";
  const fs::path snapshot = listed(timestamp, "snapshot");
  const fs::path targets = listed(snapshot, "targets");
  edit_metadata(snapshot, [&](json& doc) { relist(doc, "targets.json", read_file(targets)); });
  edit_metadata(timestamp, [&](json& doc) { relist(doc, "snapshot.json", read_file(snapshot)); });
}

// Someone who can write metadata/ but holds no keys (or the wrong ones)
// changes what is served; no command builds on it.
TEST_F(Repository, ServedMetadataIsVerifiedBeforeItIsBuiltOn) {
  const std::string timestamp_v1 = read_file(repo_ / "metadata" / "timestamp.json");
  (void)add_release(repo_, {archive("Morvane-7.1.tar.gz"), "7.1", {}}, kNow);
  const tuf::PrivateKey attacker = tuf::PrivateKey::generate(tuf::KeyType::kEd25519);
  const auto forged_root = [&](std::int64_t version, bool signed_at_all) {
    json root = json::parse(read_file(repo_ / "metadata" / "1.root.json"))["signed"];
    root["version"] = version;
    root["keys"][attacker.keyid()] = attacker.public_json();
    root["roles"]["root"]["keyids"] = json::array({attacker.keyid()});
    return forged(root, signed_at_all ? std::vector<const tuf::PrivateKey*>{&attacker}
                                      : std::vector<const tuf::PrivateKey*>{});
  };
  const struct {
    const char* name;
    std::function<void(const fs::path& repo)> damage;
    std::string file;     // under the repository
    std::string message;  // after "<file>: "; a prefix when it ends with ": "
  } cases[] = {
      {"targets edited by hand", [&](const fs::path& r) { add_release_by_hand(r / "metadata"); },
       "metadata/2.targets.json", "does not verify: "},
      {"targets, snapshot and timestamp edited to match",
       [&](const fs::path& r) {
         add_release_by_hand(r / "metadata");
         relist_by_hand(r / "metadata");
       },
       "metadata/timestamp.json", "does not verify: "},
      {"a next root signed by another key",
       [&](const fs::path& r) { write_file(r / "metadata" / "2.root.json", forged_root(2, true)); },
       "metadata/2.root.json", "does not verify against root version 1: "},
      {"a next root signed by no key",
       [&](const fs::path& r) {
         write_file(r / "metadata" / "2.root.json", forged_root(2, false));
       },
       "metadata/2.root.json", "does not verify against root version 1: "},
      {"root.json replaced",
       [&](const fs::path& r) { write_file(r / "metadata" / "root.json", forged_root(1, true)); },
       "metadata/root.json", "is not a root that morvane-repo published"},
      {"the recorded root replaced",
       [&](const fs::path& r) { write_file(r / "metadata" / "1.root.json", forged_root(1, true)); },
       "metadata/1.root.json", "is not the root version 1 that morvane-repo published"},
      {"an older timestamp put back",
       [&](const fs::path& r) { write_file(r / "metadata" / "timestamp.json", timestamp_v1); },
       "metadata/timestamp.json", "version 1 is older than version 2 that morvane-repo published"},
      {"the record removed", [&](const fs::path& r) { fs::remove(r / "published.json"); },
       "published.json", "missing: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = tmp_.path() / fmt::format("case-{}", n++);
    fs::copy(repo_, repo, fs::copy_options::recursive);
    c.damage(repo);
    const std::string timestamp = read_file(repo / "metadata" / "timestamp.json");
    const std::string expected = (repo / c.file).string() + ": " + c.message;
    const std::function<void()> commands[] = {
        [&] { (void)refresh_repository(repo, {}, kNow + 1h); },
        [&] {
          (void)refresh_repository(repo, {{}, true, true}, kNow + 1h);
        },
        [&] {
          (void)add_release(repo, {archive("Morvane-7.2.tar.gz"), "7.2", {}}, kNow + 1h);
        },
        [&] {
          (void)rotate_keys(repo, {{Role::kTargets}, {}}, kNow + 1h);
        },
        [&] { (void)repository_status(repo, kNow + 1h); },
    };
    for (const auto& command : commands) {
      const std::string message = message_of(command);
      if (c.message.ends_with(": ")) {
        EXPECT_TRUE(message.starts_with(expected)) << message;
      } else {
        EXPECT_EQ(message, expected);
      }
    }
    EXPECT_EQ(read_file(repo / "metadata" / "timestamp.json"), timestamp);
  }
}

TEST_F(Repository, CommandsLoadOnlyTheKeysTheyNeed) {
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  const auto move_keys = [&](const std::string& role, const fs::path& from, const fs::path& to) {
    for (const auto& entry : fs::directory_iterator(from)) {
      if (entry.path().filename().string().starts_with(role + "-")) {
        fs::rename(entry.path(), to / entry.path().filename());
      }
    }
  };
  move_keys("root", repo_ / "keys", elsewhere);
  move_keys("targets", repo_ / "keys", elsewhere);
  EXPECT_EQ(refresh_repository(repo_, {}, kNow + 1h).roles.at(Role::kTimestamp).version, 2);
  EXPECT_TRUE(message_of([&] {
                (void)add_release(repo_, {archive("Morvane-7.1.tar.gz"), "7.1", {}}, kNow);
              }).find("/keys/targets-") != std::string::npos);
  move_keys("targets", elsewhere, repo_ / "keys");
  EXPECT_EQ(add_release(repo_, {archive("Morvane-7.1.tar.gz"), "7.1", {}}, kNow + 2h)
                .status.roles.at(Role::kTargets)
                .version,
            2);
  move_keys("snapshot", repo_ / "keys", elsewhere);
  move_keys("timestamp", repo_ / "keys", elsewhere);
  move_keys("targets", repo_ / "keys", elsewhere);
  EXPECT_EQ(repository_status(repo_, kNow + 2h).releases,
            std::vector<std::string>{"Morvane-7.1.tar.gz"});
  expect_client_accepts(repo_, read_file(repo_ / "metadata" / "1.root.json"), kNow + 2h);
}

// Root keys on removable media: root N+1 is prepared, signed with the key
// files given, and published only with the threshold of root N's keys and of
// its own.
TEST_F(Repository, RootKeysKeptElsewhereSignRootVersionsTogether) {
  const std::string root_v1 = read_file(repo_ / "metadata" / "root.json");
  const fs::path media = tmp_.path() / "media";
  fs::create_directory(media);
  const auto key_file = [&](const std::string& name) {
    const fs::path path = media / name;
    write_private_file(path, tuf::PrivateKey::generate(tuf::KeyType::kEd25519).to_pem());
    return path;
  };
  const fs::path a = key_file("a.pem"), b = key_file("b.pem"), c = key_file("c.pem");
  const fs::path stranger = key_file("stranger.pem");
  const fs::path pending = repo_ / "pending.root.json";
  const std::string old_root_key =
      json::parse(root_v1)["signed"]["roles"]["root"]["keyids"][0].get<std::string>().substr(0, 16);

  RotateOptions too_many{{Role::kRoot}, {}, {a, b}, 3, {}};
  EXPECT_EQ(message_of([&] { (void)rotate_keys(repo_, too_many, kNow); }),
            "rotate: a root threshold of 3 with 2 root key(s)");
  RotateOptions to_media{{Role::kRoot}, {}, {a, b}, 2, {}};
  RepositoryStatus status = rotate_keys(repo_, to_media, kNow);
  EXPECT_EQ(status.roles.at(Role::kRoot).version, 2);
  EXPECT_EQ(status.notes,
            std::vector<std::string>{fmt::format(
                "Retired root-{}.pem: root version 2 no longer lists it; moved to {}", old_root_key,
                (repo_ / "keys" / "retired" / ("root-" + old_root_key + ".pem")).string())});
  const json root_v2 = json::parse(read_file(repo_ / "metadata" / "2.root.json"))["signed"];
  EXPECT_EQ(root_v2["roles"]["root"]["threshold"], 2);
  EXPECT_EQ(root_v2["roles"]["root"]["keyids"].size(), 2u);

  // One of two keys: root 3 waits; the rest of the repository is still signed.
  status = refresh_repository(repo_, {{}, false, true, {a}}, kNow + 1h);
  EXPECT_EQ(status.roles.at(Role::kRoot).version, 2);
  EXPECT_EQ(status.roles.at(Role::kTimestamp).version, 3);
  EXPECT_EQ(status.notes.back(),
            fmt::format("Root version 3 waits in {} for signatures: it has 1 of the 2 that root "
                        "version 2 requires and 1 of its own 2; add them with 'morvane-repo sign "
                        "{} --key FILE'",
                        pending.string(), repo_.string()));
  EXPECT_FALSE(fs::exists(repo_ / "metadata" / "3.root.json"));
  ASSERT_GE(status.notes.size(), 2u);
  const std::string& lists = status.notes[status.notes.size() - 2];
  EXPECT_TRUE(lists.starts_with("Root version 3 lists root keys ")) << lists;
  EXPECT_NE(lists.find(" (threshold 2); targets key "), std::string::npos) << lists;
  EXPECT_TRUE(lists.ends_with("; it expires at 2026-01-01T13:00:00Z")) << lists;
  // status shows what waits, for the second key holder to check before signing.
  EXPECT_EQ(repository_status(repo_, kNow + 1h).notes,
            std::vector<std::string>(status.notes.end() - 2, status.notes.end()));
  EXPECT_EQ(message_of([&] { (void)sign_root(repo_, {{stranger}}, kNow + 1h); }),
            stranger.string() + ": not a root key of the current or the next root version");
  status = sign_root(repo_, {{b}}, kNow + 2h);
  EXPECT_EQ(status.roles.at(Role::kRoot).version, 3);
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(message_of([&] { (void)sign_root(repo_, {{a}}, kNow + 2h); }),
            repo_.string() + ": no root version waits for signatures (no pending.root.json)");

  // A new root key signs its own root, but root 3 wants two of its keys.
  RotateOptions to_c{{Role::kRoot}, {}, {c}, {}, {a}};
  status = rotate_keys(repo_, to_c, kNow + 3h);
  EXPECT_EQ(status.roles.at(Role::kRoot).version, 3);
  EXPECT_TRUE(status.notes.back().starts_with(
      "Root version 4 waits in " + pending.string() +
      " for signatures: it has 1 of the 2 that root version 3 requires and 1 of its own 1;"));
  status = sign_root(repo_, {{b}}, kNow + 4h);
  EXPECT_EQ(status.roles.at(Role::kRoot).version, 4);
  expect_client_accepts(repo_, root_v1, kNow + 4h);
  EXPECT_EQ(
      refresh_repository(repo_, {{}, false, true, {c}}, kNow + 5h).roles.at(Role::kRoot).version,
      5);
  expect_client_accepts(repo_, root_v1, kNow + 5h);
}

TEST_F(Repository, RefreshRefusesRolesThatWouldOutliveNothing) {
  const std::string targets_renew = "; renew it with 'morvane-repo refresh --targets'";
  const std::string root_renew = "; renew it with 'morvane-repo refresh --root'";
  const struct {
    const char* name;
    Clock::time_point now;
    RefreshOptions options;
    std::string message;  // empty: refreshed
  } cases[] = {
      {"targets expired",
       kNow + 91 * 24h,
       {},
       "targets.json (version 1) expires at 2025-04-01T12:00:00Z, not after the new timestamp "
       "would (2025-04-03T12:00:00Z)" +
           targets_renew},
      {"targets expires before the new timestamp",
       kNow + 89 * 24h + 13h,
       {},
       "targets.json (version 1) expires at 2025-04-01T12:00:00Z, not after the new timestamp "
       "would (2025-04-02T01:00:00Z)" +
           targets_renew},
      {"targets renewed", kNow + 91 * 24h, {{}, true, false}, ""},
      {"root expired",
       kNow + 366 * 24h,
       {{}, true, false},
       "root.json (version 1) expires at 2026-01-01T12:00:00Z, not after the new timestamp would "
       "(2026-01-03T12:00:00Z)" +
           root_renew},
      {"root and targets renewed", kNow + 366 * 24h, {{}, true, true}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = tmp_.path() / fmt::format("case-{}", n++);
    fs::copy(repo_, repo, fs::copy_options::recursive);
    const std::string timestamp = read_file(repo / "metadata" / "timestamp.json");
    const std::string message =
        message_of([&] { (void)refresh_repository(repo, c.options, c.now); });
    if (c.message.empty()) {
      EXPECT_EQ(message, "(no error)");
      expect_client_accepts(repo, read_file(repo / "metadata" / "1.root.json"), c.now);
    } else {
      EXPECT_EQ(message, c.message);
      EXPECT_EQ(read_file(repo / "metadata" / "timestamp.json"), timestamp);
    }
  }
}

TEST_F(Repository, StatusWarnsAboutExpiry) {
  EXPECT_TRUE(repository_status(repo_, kNow).warnings.empty());
  EXPECT_EQ(repository_status(repo_, kNow + 80 * 24h).warnings,
            (std::vector<std::string>{
                "targets.json expires at 2025-04-01T12:00:00Z, in 240 hours",
                "snapshot.json expired at 2025-01-08T12:00:00Z; clients refuse the repository",
                "timestamp.json expired at 2025-01-02T12:00:00Z; clients refuse the repository"}));
}

// After a rotation an archive may still ship an older root of this repository:
// the client walks from it to the newest.
TEST_F(Repository, AnOlderRootOfThisRepositoryMayBeShipped) {
  const fs::path old_root = archive("Morvane-7.0.tar.gz");
  (void)rotate_keys(repo_, {{Role::kRoot}, {}}, kNow);
  EXPECT_TRUE(add_release(repo_, {old_root, "7.0", {}}, kNow).ships_root_json);
}

TEST_F(Repository, AddRefusesARootThatWouldOutliveNothing) {
  const std::string renew = "; renew it with 'morvane-repo refresh --root'";
  const struct {
    const char* name;
    Clock::time_point now;
    std::string message;
  } cases[] = {
      {"root expired", kNow + 366 * 24h,
       "root.json (version 1) expires at 2026-01-01T12:00:00Z, not after the new timestamp would "
       "(2026-01-03T12:00:00Z)" +
           renew},
      {"root expires before the new timestamp", kNow + 364 * 24h + 1h,
       "root.json (version 1) expires at 2026-01-01T12:00:00Z, not after the new timestamp would "
       "(2026-01-01T13:00:00Z)" +
           renew},
  };
  const fs::path release = archive("Morvane-7.1.tar.gz");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = tmp_.path() / fmt::format("case-{}", n++);
    fs::copy(repo_, repo, fs::copy_options::recursive);
    const std::string timestamp = read_file(repo / "metadata" / "timestamp.json");
    EXPECT_EQ(message_of([&] { (void)add_release(repo, {release, "7.1", {}}, c.now); }), c.message);
    EXPECT_EQ(read_file(repo / "metadata" / "timestamp.json"), timestamp);
    EXPECT_TRUE(names_in(repo / "targets").empty());

    (void)refresh_repository(repo, {{}, true, true}, c.now);
    EXPECT_EQ(add_release(repo, {release, "7.1", {}}, c.now).status.releases,
              std::vector<std::string>{"Morvane-7.1.tar.gz"});
    expect_client_accepts(repo, read_file(repo / "metadata" / "1.root.json"), c.now);
  }
}

// A repository published before the publisher kept its record: adopt makes
// the record from a root kept elsewhere, and the other commands work again.
TEST_F(Repository, AdoptMakesTheRecordOfARepositoryThatHasNone) {
  (void)add_release(repo_, {archive("Morvane-7.1.tar.gz"), "7.1", {}}, kNow);
  const fs::path trusted = tmp_.path() / "trusted.root.json";
  fs::copy_file(repo_ / "metadata" / "1.root.json", trusted);
  const fs::path ships_root_v1 = archive("Morvane-7.2.tar.gz");
  (void)rotate_keys(repo_, {{Role::kRoot}, {}}, kNow + 1h);
  const fs::path record = repo_ / "published.json";
  const std::string kept = read_file(record);
  fs::remove(record);
  EXPECT_TRUE(message_of([&] { (void)refresh_repository(repo_, {}, kNow + 2h); })
                  .ends_with("; restore it from a backup, or make it from a root you trust with "
                             "'morvane-repo adopt " +
                             repo_.string() + " --trusted-root FILE'"));

  const AdoptResult adopted = adopt_repository(repo_, trusted, kNow + 2h);
  EXPECT_FALSE(adopted.recorded_already);
  EXPECT_EQ(adopted.trusted_version, 1);
  EXPECT_EQ(adopted.status.roles.at(Role::kRoot).version, 2);
  EXPECT_EQ(adopted.status.releases, std::vector<std::string>{"Morvane-7.1.tar.gz"});
  EXPECT_EQ(read_file(record), kept);  // the record the publisher had kept itself
  EXPECT_EQ(mode_of(record), 0600u);
  EXPECT_TRUE(adopt_repository(repo_, trusted, kNow + 2h).recorded_already);

  EXPECT_EQ(refresh_repository(repo_, {}, kNow + 3h).roles.at(Role::kTimestamp).version, 4);
  EXPECT_TRUE(add_release(repo_, {ships_root_v1, "7.2", {}}, kNow + 3h).ships_root_json);
  expect_client_accepts(repo_, read_file(trusted), kNow + 3h);
  EXPECT_TRUE(adopt_repository(repo_, trusted, kNow + 3h).recorded_already);

  // Adopted from root version 2, the record would lack version 1.
  const std::string current = read_file(record);
  const fs::path root_v2 = repo_ / "metadata" / "2.root.json";
  EXPECT_EQ(message_of([&] { (void)adopt_repository(repo_, root_v2, kNow + 3h); }),
            record.string() + ": exists already and differs from the record made from " +
                root_v2.string() + "; adopt only makes the record of a repository that has none");
  EXPECT_EQ(read_file(record), current);
}

TEST_F(Repository, AdoptRefusesWhatDoesNotVerifyFromTheTrustedRoot) {
  (void)add_release(repo_, {archive("Morvane-7.1.tar.gz"), "7.1", {}}, kNow);
  (void)rotate_keys(repo_, {{Role::kRoot, Role::kTimestamp}, {}}, kNow);
  fs::remove(repo_ / "published.json");
  const fs::path retired = repo_ / "keys" / "retired";
  const auto old_timestamp_key = std::find_if(
      fs::directory_iterator(retired), fs::directory_iterator(), [](const fs::directory_entry& e) {
        return e.path().filename().string().starts_with("timestamp-");
      });
  ASSERT_NE(old_timestamp_key, fs::directory_iterator());
  const tuf::PrivateKey retired_timestamp =
      tuf::PrivateKey::from_pem(read_file(old_timestamp_key->path()), tuf::KeyType::kEd25519);
  const fs::path trusted = tmp_.path() / "trusted.root.json";
  fs::copy_file(repo_ / "metadata" / "1.root.json", trusted);
  const fs::path other_repo = tmp_.path() / "other";
  (void)init_repository(other_repo, {}, kNow);
  const tuf::PrivateKey attacker = tuf::PrivateKey::generate(tuf::KeyType::kEd25519);
  const auto attackers_root = [&](std::int64_t version) {
    json root = json::parse(read_file(trusted))["signed"];
    root["version"] = version;
    root["keys"][attacker.keyid()] = attacker.public_json();
    root["roles"]["root"]["keyids"] = json::array({attacker.keyid()});
    return forged(root, {&attacker});
  };
  const fs::path root_v7 = tmp_.path() / "7.root.json";
  write_file(root_v7, attackers_root(7));
  const fs::path not_root = tmp_.path() / "not-root.json";
  write_file(not_root, "{}");
  const auto nothing = [](const fs::path&) {};
  const struct {
    const char* name;
    fs::path trusted;
    std::function<void(const fs::path& metadata)> damage;
    std::string file;     // "{repo}" is the repository
    std::string message;  // after "<file>: "; a prefix when it ends with ": "
  } cases[] = {
      {"a root of another repository", other_repo / "metadata" / "1.root.json", nothing,
       (other_repo / "metadata" / "1.root.json").string(),
       "is root version 1, but {repo}/metadata/1.root.json is another file"},
      {"a root version the repository lacks", root_v7, nothing, root_v7.string(),
       "is root version 7, but the repository has no {repo}/metadata/7.root.json"},
      {"not root metadata", not_root, nothing, not_root.string(), "does not verify: "},
      {"the next root edited", trusted,
       [](const fs::path& m) {
         edit_metadata(m / "2.root.json",
                       [](json& doc) { doc["signed"]["expires"] = "2099-01-01T00:00:00Z"; });
       },
       "{repo}/metadata/2.root.json", "does not verify against root version 1: "},
      {"the next root signed by another key", trusted,
       [&](const fs::path& m) { write_file(m / "2.root.json", attackers_root(2)); },
       "{repo}/metadata/2.root.json", "does not verify against root version 1: "},
      {"targets edited", trusted, add_release_by_hand, "{repo}/metadata/2.targets.json",
       "does not verify: "},
      {"targets, snapshot and timestamp edited to match", trusted,
       [](const fs::path& m) {
         add_release_by_hand(m);
         relist_by_hand(m);
       },
       "{repo}/metadata/timestamp.json", "does not verify: "},
      {"timestamp signed by the key root version 2 replaced", trusted,
       [&](const fs::path& m) {
         const json timestamp = json::parse(read_file(m / "timestamp.json"));
         write_file(m / "timestamp.json", forged(timestamp.at("signed"), {&retired_timestamp}));
       },
       "{repo}/metadata/timestamp.json", "does not verify: "},
      {"root.json replaced", trusted,
       [&](const fs::path& m) { write_file(m / "root.json", attackers_root(2)); },
       "{repo}/metadata/root.json", "is not a root that morvane-repo published"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = tmp_.path() / fmt::format("case-{}", n++);
    fs::copy(repo_, repo, fs::copy_options::recursive);
    c.damage(repo / "metadata");
    const std::string timestamp = read_file(repo / "metadata" / "timestamp.json");
    const std::string expected =
        fmt::format(fmt::runtime(c.file + ": " + c.message), fmt::arg("repo", repo.string()));
    const std::string message = message_of([&] { (void)adopt_repository(repo, c.trusted, kNow); });
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(expected)) << message;
    } else {
      EXPECT_EQ(message, expected);
    }
    EXPECT_FALSE(fs::exists(repo / "published.json"));
    EXPECT_EQ(read_file(repo / "metadata" / "timestamp.json"), timestamp);
  }
}

}  // namespace
}  // namespace morvane_repo
