// The update client as the program uses it (app::UpdateClient) against a
// repository that morvane-repo made from archives that scripts/pack-release
// packed, served over HTTPS on 127.0.0.1 by tests/support/http_server.py: finding a
// release, verifying, unpacking and handing it to the installer, release
// channels, a rotation of every key, and what the client refuses.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/update/update_client.h"
#include "log/log.h"
#include "support/http_fixture.h"
#include "support/smtp_fixture.h"
#include "support/support.h"
#include "support/update_repo.h"
#include "tuf/digest.h"
#include "tuf/errors.h"
#include "tuf/fetcher.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::names_in;
using testsupport::read_file;
using testsupport::write_file;

using update_repo::kRepoTool;
using update_repo::LogToFile;
using update_repo::made;
using update_repo::read_tree;
using update_repo::Replaced;
using update_repo::Strings;
using update_repo::Tree;

// What an installer was handed, and what it found at that moment.
struct Installation {
  app::InstallArgs args;
  Tree unpacked;                       // the tree below args.src_dir
  std::set<std::string> target_files;  // the names in the target directory
};

// The repository and the update cache of one installation ("update_cache/…").
class UpdateClientTest : public update_repo::ReleaseRepoTest {
 protected:
  // Points the update cache at `dir` and seeds it as a fresh installation
  // does: the shipped root.json, which is the repository's current one.
  void seed_cache(const fs::path& dir) {
    metadata_ = made(dir / "metadata");
    targets_ = made(dir / "targets");
    fs::copy_file(repo_ / "metadata" / "root.json", metadata_ / "root.json");
  }

  std::unique_ptr<app::UpdateClient> make_client(const std::string& current_version,
                                                 tuf::Fetcher& fetcher) {
    return std::make_unique<app::UpdateClient>(
        app::UpdateClientOptions{.app_name = "Morvane",
                                 .install_dir = install_,
                                 .current_version = current_version,
                                 .metadata_dir = metadata_,
                                 .metadata_base_url = server_->url("/files/metadata/", "localhost"),
                                 .target_dir = targets_,
                                 .target_base_url = server_->url("/files/targets/", "localhost"),
                                 .refresh_required = false,
                                 .fetcher = &fetcher});
  }

  // Apply options whose installer records each call in `calls`.
  app::ApplyOptions recording(std::vector<Installation>& calls) const {
    app::ApplyOptions options;
    options.installer = [this, &calls](const app::InstallArgs& args) {
      calls.push_back({args, read_tree(args.src_dir), names_in(targets_)});
    };
    return options;
  }

  tuf::Fetcher fetcher_{fetcher_options(pki_.cert("ca").string())};  // trusts the test CA
  const fs::path install_ = made(dir_.path() / "install");
  fs::path metadata_;
  fs::path targets_;
};

class UpdateClientKeyTypeTest : public UpdateClientTest,
                                public ::testing::WithParamInterface<const char*> {};

TEST_P(UpdateClientKeyTypeTest, FindsVerifiesUnpacksAndHandsOverARelease) {
  init_repo(GetParam());
  const Release release = publish("7.1", {"Erste Änderung", "Zweite"});
  const std::string archive = read_file(release.archive);
  const std::uint64_t n = archive.size();
  seed_cache(dir_.path() / "update_cache");
  const std::unique_ptr<app::UpdateClient> client = make_client("7.0", fetcher_);
  const fs::path log = dir_.path() / "client.log";
  const LogToFile logging_to(log);

  const std::optional<app::Update> update = client->check_for_updates(std::nullopt);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->version, "7.1");
  EXPECT_EQ(update->target_path, "Morvane-7.1.tar.gz");
  EXPECT_EQ(update->custom_metadata, json::parse(R"({"changes": ["Erste Änderung", "Zweite"]})"));
  EXPECT_EQ(update->target.length, n);

  std::vector<Installation> installations;
  app::ApplyOptions options = recording(installations);
  options.extra_named_values = {{"restart", "Morvane"}};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  bool in_place_early = false;
  options.progress_hook = [&](std::uint64_t downloaded, std::uint64_t expected) {
    progress.emplace_back(downloaded, expected);
    if (downloaded < expected && fs::exists(targets_ / "Morvane-7.1.tar.gz")) {
      in_place_early = true;
    }
  };
  client->download_and_apply(*update, options);

  EXPECT_EQ(
      testsupport::record_lines(read_file(log)),
      (Strings{"DEBUG:tuf:Update 7.1 of Morvane available",
               "DEBUG:tuf:Installing update 7.1 from " + client->extract_dir("7.1").string()}));
  ASSERT_EQ(installations.size(), 1u);
  const Installation& installed = installations.front();
  EXPECT_EQ(installed.args.src_dir, dir_.path() / "update_cache" / "extracted" / "7.1");
  EXPECT_EQ(installed.args.src_dir, client->extract_dir("7.1"));
  EXPECT_EQ(installed.args.dst_dir, install_);
  EXPECT_FALSE(installed.args.purge_dst_dir);
  EXPECT_EQ(installed.args.exclude_from_purge, std::nullopt);
  EXPECT_EQ(installed.args.named_values,
            (std::vector<std::pair<std::string, std::string>>{{"log_file_name", "install.log"},
                                                              {"restart", "Morvane"}}));
  EXPECT_EQ(installed.unpacked, read_tree(release.tree));
  EXPECT_TRUE(installed.unpacked.at("main").executable);
  EXPECT_FALSE(installed.unpacked.at("root.json").executable);
  EXPECT_EQ(installed.unpacked.at("root.json").bytes, read_file(repo_ / "metadata" / "root.json"));
  // The verified archive was in place before the installer ran, and only it.
  EXPECT_EQ(installed.target_files, std::set<std::string>{"Morvane-7.1.tar.gz"});
  EXPECT_EQ(read_file(targets_ / "Morvane-7.1.tar.gz"), archive);

  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), std::make_pair(std::uint64_t{0}, n));
  EXPECT_EQ(progress.back(), std::make_pair(n, n));
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LE(progress[i - 1].first, progress[i].first) << "call " << i;
    EXPECT_EQ(progress[i].second, n) << "call " << i;
  }
  EXPECT_FALSE(in_place_early) << "the archive was in the target directory before it verified";

  // Consistent snapshots on the wire: versioned metadata, the archive by hash.
  const std::string archive_request =
      "GET /files/targets/" + update->target.hashes.at("sha256") + ".Morvane-7.1.tar.gz";
  EXPECT_EQ(server_->requests(),
            (Strings{"GET /files/metadata/2.root.json", "GET /files/metadata/timestamp.json",
                     "GET /files/metadata/2.snapshot.json", "GET /files/metadata/2.targets.json",
                     archive_request}));
  const std::pair<const char*, const char*> kept[] = {{"root.json", "1.root.json"},
                                                      {"timestamp.json", "timestamp.json"},
                                                      {"snapshot.json", "2.snapshot.json"},
                                                      {"targets.json", "2.targets.json"}};
  for (const auto& [cached, published] : kept) {
    SCOPED_TRACE(cached);
    EXPECT_EQ(read_file(metadata_ / cached), read_file(repo_ / "metadata" / published));
  }

  // Applying again (an installer that failed) takes the cached archive only
  // while it still verifies: a changed copy is fetched anew.
  std::string changed = archive;
  changed[changed.size() / 2] ^= 0x01;
  write_file(targets_ / "Morvane-7.1.tar.gz", changed);
  client->download_and_apply(*update, recording(installations));
  ASSERT_EQ(installations.size(), 2u);
  EXPECT_EQ(installations.back().unpacked, read_tree(release.tree));
  EXPECT_EQ(read_file(targets_ / "Morvane-7.1.tar.gz"), archive);
  const Strings requests = server_->requests();
  ASSERT_GE(requests.size(), 5u);
  EXPECT_EQ(Strings(requests.begin() + 5, requests.end()), Strings{archive_request});
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, UpdateClientKeyTypeTest,
                         ::testing::Values("ed25519", "ecdsa", "rsa"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

TEST_F(UpdateClientTest, OffersPreReleasesOnlyOnTheirChannel) {
  init_repo("ed25519");
  publish("7.1", {"Erste Änderung"});
  seed_cache(dir_.path() / "update_cache");
  EXPECT_FALSE(make_client("7.1", fetcher_)->check_for_updates().has_value());

  publish("7.2rc1", {"Vorabversion"});
  struct Case {
    const char* current;
    std::optional<std::string> channel;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"7.1", std::nullopt, std::nullopt}, {"7.1", "rc", "7.2rc1"}, {"7.1", "a", "7.2rc1"},
      {"7.0", std::nullopt, "7.1"},        {"7.0", "rc", "7.2rc1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " on channel " + c.channel.value_or("(none)"));
    const std::optional<app::Update> update =
        make_client(c.current, fetcher_)->check_for_updates(c.channel);
    EXPECT_EQ(update ? std::optional(update->version) : std::nullopt, c.found);
  }
}

TEST_F(UpdateClientTest, FollowsARotationOfEveryKeyFromTheOldRoot) {
  init_repo("ed25519");
  publish("7.1", {"Erste Änderung"});
  seed_cache(dir_.path() / "update_cache");
  // The installation's cache: root 1, and what it verified of release 7.1.
  ASSERT_TRUE(make_client("7.0", fetcher_)->check_for_updates().has_value());
  ASSERT_EQ(names_in(metadata_), (std::set<std::string>{"root.json", "snapshot.json",
                                                        "targets.json", "timestamp.json"}));

  run({kRepoTool, "rotate", repo_.string(), "--role", "all", "--key-type", "ecdsa"});
  const Release release = publish("7.2", {"Neue Schlüssel"});
  const std::unique_ptr<app::UpdateClient> client = make_client("7.1", fetcher_);
  const std::optional<app::Update> update = client->check_for_updates();
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->version, "7.2");
  EXPECT_EQ(update->custom_metadata, json::parse(R"({"changes": ["Neue Schlüssel"]})"));

  const std::string root = read_file(metadata_ / "root.json");
  EXPECT_EQ(root, read_file(repo_ / "metadata" / "root.json"));
  EXPECT_EQ(json::parse(root)["signed"]["version"], 2);

  std::vector<Installation> installations;
  client->download_and_apply(*update, recording(installations));
  ASSERT_EQ(installations.size(), 1u);
  EXPECT_EQ(installations.front().unpacked, read_tree(release.tree));
  EXPECT_EQ(installations.front().unpacked.at("root.json").bytes, root);
}

// How an attempt to update ended: "installed", "nothing found", or the stage,
// the error's type and its message ("check: DownloadError: fetching …").
std::string attempt(app::UpdateClient& client, const app::ApplyOptions& options) {
  std::string stage = "check: ";
  try {
    const std::optional<app::Update> update = client.check_for_updates();
    if (!update) return "nothing found";
    stage = "apply: ";
    client.download_and_apply(*update, options);
    return "installed";
  } catch (const tuf::LengthOrHashMismatchError& e) {
    return stage + "LengthOrHashMismatchError: " + e.what();
  } catch (const tuf::UnsignedMetadataError& e) {
    return stage + "UnsignedMetadataError: " + e.what();
  } catch (const tuf::RepositoryError& e) {
    return stage + "RepositoryError: " + e.what();
  } catch (const tuf::DownloadError& e) {
    return stage + "DownloadError: " + e.what();
  }
}

TEST_F(UpdateClientTest, RefusesWhatDoesNotVerifyAndKeepsNothingOfIt) {
  init_repo("ed25519");
  publish("7.1", {"Erste Änderung"});
  const json targets = json::parse(read_file(repo_ / "metadata" / "2.targets.json"));
  const std::string sha256 =
      targets["signed"]["targets"]["Morvane-7.1.tar.gz"]["hashes"]["sha256"].get<std::string>();
  const std::string archive_path = "targets/" + sha256 + ".Morvane-7.1.tar.gz";
  std::string tampered_archive = read_file(repo_ / archive_path);
  tampered_archive[tampered_archive.size() / 2] ^= 0x01;
  json tampered_timestamp = json::parse(read_file(repo_ / "metadata" / "timestamp.json"));
  tampered_timestamp["signed"]["version"] = tampered_timestamp["signed"]["version"].get<int>() + 1;
  tuf::Fetcher untrusting(fetcher_options(""));  // the system's authorities only
  const std::string base = server_->url("/files/", "localhost");

  struct Case {
    const char* name;
    std::string served_path;  // relative to the repository; empty: nothing replaced
    std::string served_bytes;
    bool trust_ca;
    std::string outcome;  // how the attempt ends; the TLS library's own words may follow
    std::set<std::string> metadata_files;
  };
  const Case cases[] = {
      {"archive with one byte changed",
       archive_path,
       tampered_archive,
       true,
       "apply: LengthOrHashMismatchError: " + base + archive_path +
           " does not verify: its sha256 is " + tuf::sha256_hex(tampered_archive) + ", not " +
           sha256,
       {"root.json", "snapshot.json", "targets.json", "timestamp.json"}},
      {"timestamp changed after signing",
       "metadata/timestamp.json",
       tampered_timestamp.dump(2) + "\n",
       true,
       "check: UnsignedMetadataError: timestamp has 0 of the 1 valid signatures it needs",
       {"root.json"}},
      {"server certificate of an unknown authority",
       "",
       "",
       false,
       "check: DownloadError: fetching " + base +
           "metadata/2.root.json failed: SSL peer certificate or SSH remote key was not OK",
       {"root.json"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::optional<Replaced> replaced;
    if (!c.served_path.empty()) replaced.emplace(repo_ / c.served_path, c.served_bytes);
    seed_cache(dir_.path() / ("update_cache-" + std::to_string(i)));
    const std::string seeded = read_file(metadata_ / "root.json");
    const std::unique_ptr<app::UpdateClient> client =
        make_client("7.0", c.trust_ca ? fetcher_ : untrusting);

    std::vector<Installation> installations;
    const std::string outcome = attempt(*client, recording(installations));
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome);
    EXPECT_TRUE(installations.empty());
    EXPECT_TRUE(names_in(targets_).empty());
    EXPECT_FALSE(fs::exists(client->extract_dir("7.1")));
    EXPECT_EQ(names_in(metadata_), c.metadata_files);
    EXPECT_EQ(read_file(metadata_ / "root.json"), seeded);
  }
}

}  // namespace
