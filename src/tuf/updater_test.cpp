#include "tuf/updater.h"

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support_files.h"
#include "tuf/digest.h"
#include "tuf/errors.h"
#include "tuf/fetcher.h"
#include "tuf/names.h"
#include "tuf/test_repo.h"
#include "tuf/test_updater.h"

namespace tuf {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kFreshRefresh;
using testing::kServer;
using testing::MapFetcher;
using testing::Requests;
using testing::TestRepo;
using testing::throws;
using testing::UpdaterTest;
using testsupport::names_in;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

TEST_F(UpdaterTest, RefreshFetchesEachRoleOnceAndStoresTheExactBytes) {
  publish();
  trust_root();
  make_updater().refresh();
  EXPECT_EQ(fetcher_.take_requests(), kFreshRefresh);
  // Metadata requests have the short, fixed time limit.
  EXPECT_EQ(fetcher_.kinds, std::vector<RequestKind>(kFreshRefresh.size(), RequestKind::kMetadata));
  EXPECT_EQ(names_in(metadata_dir_), (std::set<std::string>{"root.json", "timestamp.json",
                                                            "snapshot.json", "targets.json"}));
  EXPECT_EQ(local("timestamp.json"), fetcher_.files["/metadata/timestamp.json"]);
  EXPECT_EQ(local("snapshot.json"), fetcher_.files["/metadata/1.snapshot.json"]);
  EXPECT_EQ(local("targets.json"), fetcher_.files["/metadata/1.targets.json"]);

  // Nothing new: the stored snapshot and targets are used as they are.
  make_updater().refresh();
  EXPECT_EQ(fetcher_.take_requests(),
            (Requests{"/metadata/2.root.json", "/metadata/timestamp.json"}));

  // A new timestamp that lists the same snapshot.
  repo_.timestamp["version"] = 2;
  publish();
  make_updater().refresh();
  EXPECT_EQ(fetcher_.take_requests(),
            (Requests{"/metadata/2.root.json", "/metadata/timestamp.json"}));
  EXPECT_EQ(local("timestamp.json"), fetcher_.files["/metadata/timestamp.json"]);
}

TEST_F(UpdaterTest, TimestampOfTheTrustedVersionIsNotStoredAgain) {
  publish();
  trust_root();
  make_updater().refresh();
  const std::string first = local("timestamp.json");
  repo_.timestamp["expires"] = "2031-01-01T00:00:00Z";  // other bytes, same version
  publish();
  make_updater().refresh();
  EXPECT_EQ(local("timestamp.json"), first);
}

TEST_F(UpdaterTest, RejectedDocumentsAreNeverStored) {
  struct Case {
    const char* name;
    std::function<void(TestRepo&, MapFetcher&)> attack;
    std::function<bool(const std::function<void()>&)> fails;
    std::set<std::string> stored;
    Requests requests;
  };
  const Case cases[] = {
      {"timestamp signed by an unknown key",
       [](TestRepo& r, MapFetcher& f) {
         f.files["/metadata/timestamp.json"] =
             r.bytes("timestamp", {PrivateKey::generate(KeyType::kEd25519)});
       },
       throws<UnsignedMetadataError>(),
       {"root.json"},
       {"/metadata/2.root.json", "/metadata/timestamp.json"}},
      {"snapshot other than the timestamp lists",
       [](TestRepo& r, MapFetcher& f) {
         r.timestamp["meta"]["snapshot.json"]["hashes"] = {{"sha256", std::string(64, '0')}};
         f.files["/metadata/timestamp.json"] = r.bytes("timestamp");
       },
       throws<LengthOrHashMismatchError>(),
       {"root.json", "timestamp.json"},
       {"/metadata/2.root.json", "/metadata/timestamp.json", "/metadata/1.snapshot.json"}},
      {"snapshot longer than the timestamp lists",
       [](TestRepo& r, MapFetcher& f) {
         r.timestamp["meta"]["snapshot.json"]["length"] = 10;
         f.files["/metadata/timestamp.json"] = r.bytes("timestamp");
       },
       throws<DownloadLengthMismatchError>(),
       {"root.json", "timestamp.json"},
       {"/metadata/2.root.json", "/metadata/timestamp.json", "/metadata/1.snapshot.json"}},
      {"targets of another version than the snapshot lists",
       [](TestRepo& r, MapFetcher& f) {
         r.targets["version"] = 2;
         f.files["/metadata/1.targets.json"] = r.bytes("targets");
       },
       throws<BadVersionNumberError>(),
       {"root.json", "timestamp.json", "snapshot.json"},
       kFreshRefresh},
      {"expired new root: stored, then the refresh ends",
       [](TestRepo& r, MapFetcher& f) {
         r.root["version"] = 2;
         r.root["expires"] = "2020-01-01T00:00:00Z";
         f.files["/metadata/2.root.json"] = r.bytes("root");
       },
       throws<ExpiredMetadataError>(),
       {"root.json"},
       {"/metadata/2.root.json", "/metadata/3.root.json"}},
      {"a server error is not the end of the root versions",
       [](TestRepo&, MapFetcher& f) { f.files.erase("/metadata/timestamp.json"); },
       throws<DownloadHttpError>(),
       {"root.json"},
       {"/metadata/2.root.json", "/metadata/timestamp.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    metadata_dir_ = dir.path();
    repo_ = TestRepo();
    fetcher_.files.clear();
    fetcher_.requests.clear();
    publish();
    trust_root();
    c.attack(repo_, fetcher_);
    Updater updater = make_updater();
    EXPECT_TRUE(c.fails([&] { updater.refresh(); }));
    EXPECT_EQ(fetcher_.take_requests(), c.requests);
    EXPECT_EQ(names_in(metadata_dir_), c.stored);
    if (c.stored.size() == 1 && fetcher_.files.count("/metadata/2.root.json")) {
      EXPECT_EQ(local("root.json"), fetcher_.files["/metadata/2.root.json"]);
    }
  }
}

// TUF 1.0 section 5.5.5: the stored snapshot is the rollback reference of
// the new one, however much shorter the new one is.
TEST_F(UpdaterTest, StoredSnapshotGuardsAgainstATargetsRollbackByAShorterSnapshot) {
  repo_.targets["version"] = 5;
  repo_.snapshot["meta"]["targets.json"]["version"] = 5;
  repo_.snapshot["x-notes"] = std::string(500, 'n');
  publish();
  trust_root();
  make_updater().refresh();
  const std::string stored = local("snapshot.json");
  (void)fetcher_.take_requests();

  // A compact snapshot that lists an older targets, with a timestamp that
  // gives its exact length.
  repo_.snapshot.erase("x-notes");
  repo_.snapshot["version"] = 2;
  repo_.snapshot["meta"]["targets.json"]["version"] = 3;
  repo_.targets["version"] = 3;
  const std::string forged = repo_.bytes("snapshot");
  ASSERT_LT(forged.size(), stored.size());
  repo_.timestamp["version"] = 2;
  repo_.timestamp["meta"]["snapshot.json"] = {{"version", 2}, {"length", forged.size()}};
  publish();

  EXPECT_THROW(make_updater().refresh(), BadVersionNumberError);
  EXPECT_EQ(fetcher_.take_requests(), (Requests{"/metadata/2.root.json", "/metadata/timestamp.json",
                                                "/metadata/2.snapshot.json"}));
  EXPECT_EQ(local("snapshot.json"), stored);
}

// A stored file that is not a regular one is not metadata: the refresh goes
// on as without it, and never waits on it.
TEST_F(UpdaterTest, RootRotationStopsAfterTheConfiguredNumberOfVersions) {
  trust_root();
  for (int version = 2; version <= 6; ++version) {
    const std::vector<PrivateKey> old = repo_.rotate("root");
    repo_.root["version"] = version;
    std::vector<PrivateKey> both = old;
    both.insert(both.end(), repo_.signers["root"].begin(), repo_.signers["root"].end());
    fetcher_.files["/metadata/" + std::to_string(version) + ".root.json"] =
        repo_.bytes("root", both);
  }
  publish();
  UpdaterConfig config;
  config.max_root_rotations = 3;
  make_updater(config).refresh();
  EXPECT_EQ(fetcher_.take_requests(),
            (Requests{"/metadata/2.root.json", "/metadata/3.root.json", "/metadata/4.root.json",
                      "/metadata/timestamp.json", "/metadata/1.snapshot.json",
                      "/metadata/1.targets.json"}));
  EXPECT_EQ(local("root.json"), fetcher_.files["/metadata/4.root.json"]);
}

TEST_F(UpdaterTest, TrustedRootMustVerifyBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, TestRepo&)> prepare;
    std::function<bool(const std::function<void()>&)> fails;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&, TestRepo&) {}, throws<fs::filesystem_error>()},
      {"not JSON", [](const fs::path& file, TestRepo&) { write_file(file, "{\"signed\":"); },
       throws<MetadataFormatError>()},
      {"signed by a key it does not list",
       [](const fs::path& file, TestRepo& r) {
         write_file(file, r.bytes("root", {PrivateKey::generate(KeyType::kEd25519)}));
       },
       throws<UnsignedMetadataError>()},
  };
  publish();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(metadata_dir_ / "root.json");
    c.prepare(metadata_dir_ / "root.json", repo_);
    EXPECT_TRUE(c.fails([&] { (void)make_updater(); }));
    EXPECT_EQ(fetcher_.take_requests(), Requests{});
  }
}

TEST_F(UpdaterTest, TargetsAreRequestedByHashAndKeptUnderOneNamePerPath) {
  const std::string content = "release bytes\n";
  const std::string hash = sha256_hex(content);
  struct Case {
    bool consistent_snapshot;
    std::string served;
    std::string request;
    bool verifies;
  };
  const Case cases[] = {
      {true, content, "/targets/dir/" + hash + ".a%20b.txt", true},
      {false, content, "/targets/dir/a%20b.txt", true},
      {true, "release bytes?", "/targets/dir/" + hash + ".a%20b.txt", false},
      {true, content + "more", "/targets/dir/" + hash + ".a%20b.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request + " serving " + c.served);
    TempDir dir;
    metadata_dir_ = dir.path() / "metadata";
    target_dir_ = dir.path() / "targets";
    fs::create_directories(metadata_dir_);
    fs::create_directories(target_dir_);
    repo_ = TestRepo();
    fetcher_.files.clear();
    fetcher_.requests.clear();
    repo_.root["consistent_snapshot"] = c.consistent_snapshot;
    add_target("targets", "dir/a b.txt", content);
    publish();
    if (!c.consistent_snapshot) {
      fetcher_.files["/metadata/snapshot.json"] = fetcher_.files["/metadata/1.snapshot.json"];
      fetcher_.files["/metadata/targets.json"] = fetcher_.files["/metadata/1.targets.json"];
    }
    fetcher_.files[c.request] = c.served;
    trust_root();

    Updater updater = make_updater();
    const std::optional<TargetFile> info = updater.get_targetinfo("dir/a b.txt");
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(updater.find_cached_target(*info).has_value());
    (void)fetcher_.take_requests();
    fetcher_.kinds.clear();
    if (c.verifies) {
      EXPECT_EQ(updater.download_target(*info), target_dir_ / "dir%2Fa%20b.txt");
      EXPECT_EQ(updater.find_cached_target(*info), target_dir_ / "dir%2Fa%20b.txt");
      EXPECT_EQ(read_file(target_dir_ / "dir%2Fa%20b.txt"), content);
    } else {
      EXPECT_TRUE(throws<std::exception>()([&] { (void)updater.download_target(*info); }));
      EXPECT_EQ(names_in(target_dir_), std::set<std::string>{});
    }
    EXPECT_EQ(fetcher_.take_requests(), Requests{c.request});
    EXPECT_EQ(fetcher_.kinds, std::vector<RequestKind>{RequestKind::kTarget});
  }
}

TEST_F(UpdaterTest, DelegatedRolesAreLoadedWhenASearchNeedsThem) {
  add_target("targets", "top.txt", "top");
  repo_.delegate("targets", "a/../b", {{"paths", {"sub/*"}}});
  add_target("a/../b", "sub/x.txt", "x");
  publish();
  trust_root();
  Updater updater = make_updater();
  updater.refresh();
  EXPECT_EQ(fetcher_.take_requests(), kFreshRefresh);

  EXPECT_TRUE(updater.get_targetinfo("top.txt").has_value());
  EXPECT_FALSE(updater.get_targetinfo("elsewhere/x.txt").has_value());
  EXPECT_EQ(fetcher_.take_requests(), Requests{});

  const std::optional<TargetFile> found = updater.get_targetinfo("sub/x.txt");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->length, 1u);
  EXPECT_EQ(fetcher_.take_requests(), Requests{"/metadata/1.a%2F..%2Fb.json"});
  // The role's name cannot leave the metadata directory.
  EXPECT_EQ(local("a%2F..%2Fb.json"), fetcher_.files["/metadata/1.a%2F..%2Fb.json"]);

  // Stored and still valid: the next updater reads it from the directory.
  Updater next = make_updater();
  EXPECT_TRUE(next.get_targetinfo("sub/x.txt").has_value());
  EXPECT_EQ(fetcher_.take_requests(),
            (Requests{"/metadata/2.root.json", "/metadata/timestamp.json"}));
}

TEST_F(UpdaterTest, Misuse) {
  publish();
  trust_root();
  Updater updater = make_updater();
  updater.refresh();
  EXPECT_THROW(updater.refresh(), UsageError);

  Updater no_targets(
      {.metadata_dir = metadata_dir_, .metadata_base_url = std::string(kServer) + "/metadata/"},
      fetcher_);
  const TargetFile info{"x", 1, {{"sha256", sha256_hex("x")}}, {}};
  EXPECT_THROW((void)no_targets.download_target(info), UsageError);
  EXPECT_THROW((void)no_targets.find_cached_target(info), UsageError);

  fetcher_.files.erase("/metadata/timestamp.json");
  Updater failed = make_updater();
  EXPECT_THROW(failed.refresh(), DownloadHttpError);
  EXPECT_THROW((void)failed.get_targetinfo("x"), UsageError);
}

}  // namespace
}  // namespace tuf
