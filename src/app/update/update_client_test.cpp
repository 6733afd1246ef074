#include "app/update/update_client.h"

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "app/config/settings.h"
#include "log/log.h"
#include "tests/support/capture_stream.h"
#include "tests/support/support_files.h"
#include "tuf/digest.h"
#include "tuf/errors.h"
#include "tuf/fetcher.h"
#include "tuf/test_repo.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using release::ArchiveError;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using tuf::LengthOrHashMismatchError;
using tuf::sha256_hex;
using tuf::UsageError;
using tuf::testing::kServer;
using tuf::testing::MapFetcher;
using tuf::testing::TestRepo;

using Requests = std::vector<std::string>;
using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct Entry {
  std::string name;
  std::string content;
  mode_t mode = 0644;
};

// A gzip-compressed tar archive of regular files, as bytes.
std::string tar_gz(const std::vector<Entry>& entries) {
  std::vector<char> buffer(1 << 20);
  std::size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const Entry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// Some kilobytes that do not compress, so that the archive arrives in
// several chunks.
std::string noise() {
  std::string bytes(5000, '\0');
  std::uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

const std::vector<Entry> kRelease = {
    {"main", "#!/bin/sh\necho new\n", 0755},
    {"lib/data.bin", noise()},
};

class UpdateClientTest : public ::testing::Test {
 protected:
  UpdateClientTest() {
    fs::create_directories(metadata_dir_);
    fs::create_directories(target_dir_);
    fs::create_directories(install_dir_);
  }
  ~UpdateClientTest() override { logging::log_to_stderr(logging::Level::kDebug); }

  // Lists `name` in targets with `bytes`, served under its hash-prefixed name.
  void add_target(const std::string& name, const std::string& bytes, const json& custom = nullptr) {
    json entry = {{"length", bytes.size()}, {"hashes", {{"sha256", sha256_hex(bytes)}}}};
    if (!custom.is_null()) entry["custom"] = custom;
    repo_.targets["targets"][name] = entry;
    fetcher_.files["/targets/" + sha256_hex(bytes) + "." + name] = bytes;
  }
  void publish() {
    fetcher_.files["/metadata/timestamp.json"] = repo_.bytes("timestamp");
    fetcher_.files["/metadata/1.snapshot.json"] = repo_.bytes("snapshot");
    fetcher_.files["/metadata/1.targets.json"] = repo_.bytes("targets");
    write_file(metadata_dir_ / "root.json", repo_.bytes("root"));
  }
  std::unique_ptr<UpdateClient> make_client(const std::string& current_version) {
    return std::make_unique<UpdateClient>(
        UpdateClientOptions{.app_name = "Morvane",
                            .install_dir = install_dir_,
                            .current_version = current_version,
                            .metadata_dir = metadata_dir_,
                            .metadata_base_url = std::string(kServer) + "/metadata/",
                            .target_dir = target_dir_,
                            .target_base_url = std::string(kServer) + "/targets/",
                            .fetcher = &fetcher_});
  }

  TempDir dir_;
  fs::path install_dir_ = dir_.path() / "Morvane";
  fs::path metadata_dir_ = dir_.path() / "cache" / "metadata";
  fs::path target_dir_ = dir_.path() / "cache" / "targets";
  fs::path extracted_ = dir_.path() / "cache" / "extracted";
  TestRepo repo_;
  MapFetcher fetcher_{1000};
};

TEST_F(UpdateClientTest, CheckForUpdatesFindsTheNewestAdmittedRelease) {
  const json changes = {{"changes", {"Eins", "Zwei"}}};
  for (const char* name : {"Morvane-7.0.tar.gz", "Morvane-7.1a1.tar.gz", "Morvane-7.1rc1.tar.gz",
                           "Morvane-7.2b1.tar.gz", "Other-9.0.tar.gz", "Morvane-9.0.zip",
                           "Morvane-latest.tar.gz", "Morvane-9.0.post1.tar.gz"}) {
    add_target(name, name);
  }
  add_target("Morvane-7.1.tar.gz", "seven one", changes);
  publish();

  struct Case {
    const char* current;
    std::optional<std::string> pre;
    const char* found;  // nullptr: nothing
  };
  const Case cases[] = {
      {"7.0", std::nullopt, "7.1"},   {"6.9", std::nullopt, "7.1"}, {"7.0", "rc", "7.1"},
      {"7.0", "b", "7.2b1"},          {"7.0", "a", "7.2b1"},        {"7.1", std::nullopt, nullptr},
      {"7.1", "rc", nullptr},         {"7.1", "b", "7.2b1"},        {"7.2b1", "a", nullptr},
      {"7.1a1", std::nullopt, "7.1"}, {"7.10", "a", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " " + c.pre.value_or("final"));
    const std::unique_ptr<UpdateClient> client = make_client(c.current);
    const std::optional<Update> update = client->check_for_updates(c.pre);
    if (c.found == nullptr) {
      EXPECT_FALSE(update.has_value()) << update->version;
      continue;
    }
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->version, c.found);
    EXPECT_EQ(update->target_path, std::string("Morvane-") + c.found + ".tar.gz");
    EXPECT_EQ(update->custom_metadata, update->version == "7.1" ? changes : json());
  }
}

TEST_F(UpdateClientTest, Misuse) {
  add_target("Morvane-7.1.tar.gz", "seven one");
  publish();
  EXPECT_THROW((void)make_client("seven"), UsageError);

  const std::unique_ptr<UpdateClient> client = make_client("7.0");
  EXPECT_THROW((void)client->check_for_updates("beta"), UsageError);
  Update invented;
  invented.version = "7.1";
  invented.target_path = "Morvane-7.1.tar.gz";
  EXPECT_THROW(client->download_and_apply(invented, {}), UsageError);

  std::optional<Update> update = client->check_for_updates();
  ASSERT_TRUE(update.has_value());
  Update other = *update;
  other.target_path = "Morvane-7.0.tar.gz";
  EXPECT_THROW(client->download_and_apply(other, {}), UsageError);
}

TEST_F(UpdateClientTest, DownloadAndApplyHandsTheUnpackedReleaseToTheInstaller) {
  const std::string archive = tar_gz(kRelease);
  add_target("Morvane-7.1.tar.gz", archive);
  publish();
  // Left over from an earlier update.
  fs::create_directories(extracted_ / "7.0");
  write_file(extracted_ / "7.0" / "main", "old");

  std::vector<InstallArgs> installs;
  Progress progress;
  ApplyOptions options;
  options.progress_hook = [&](std::uint64_t done, std::uint64_t expected) {
    progress.emplace_back(done, expected);
  };
  options.purge_dst_dir = true;
  options.exclude_from_purge = std::vector<std::string>{"keep.txt"};
  options.extra_named_values = {{"symlinks", "False"}, {"app", "Morvane"}};
  options.installer = [&](const InstallArgs& args) { installs.push_back(args); };

  const std::unique_ptr<UpdateClient> client = make_client("7.0");
  const std::optional<Update> update = client->check_for_updates();
  ASSERT_TRUE(update.has_value());
  (void)fetcher_.take_requests();
  client->download_and_apply(*update, options);

  EXPECT_EQ(fetcher_.take_requests(),
            Requests{"/targets/" + sha256_hex(archive) + ".Morvane-7.1.tar.gz"});
  const std::uint64_t size = archive.size();
  ASSERT_GE(progress.size(), 3u);  // 0, at least one chunk in between, the whole
  EXPECT_EQ(progress.front(), std::make_pair(std::uint64_t{0}, size));
  EXPECT_EQ(progress.back(), std::make_pair(size, size));
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LT(progress[i - 1].first, progress[i].first);
    EXPECT_EQ(progress[i].second, size);
  }

  ASSERT_EQ(installs.size(), 1u);
  const InstallArgs& args = installs[0];
  EXPECT_EQ(args.src_dir, extracted_ / "7.1");
  EXPECT_EQ(args.dst_dir, install_dir_);
  EXPECT_TRUE(args.purge_dst_dir);
  EXPECT_EQ(args.exclude_from_purge, std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(args.named_values,
            (std::vector<std::pair<std::string, std::string>>{
                {"log_file_name", "install.log"}, {"symlinks", "False"}, {"app", "Morvane"}}));
  EXPECT_EQ(read_file(args.src_dir / "main"), kRelease[0].content);
  EXPECT_EQ(read_file(args.src_dir / "lib" / "data.bin"), kRelease[1].content);
  // Windows files carry no execute permission.
  if (!ON_WINDOWS) {
    EXPECT_EQ(fs::status(args.src_dir / "main").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(extracted_ / "7.0"));
  EXPECT_EQ(read_file(target_dir_ / "Morvane-7.1.tar.gz"), archive);

  // The verified archive is kept: a later client does not download it again.
  progress.clear();
  const std::unique_ptr<UpdateClient> later = make_client("7.0");
  const std::optional<Update> again = later->check_for_updates();
  ASSERT_TRUE(again.has_value());
  (void)fetcher_.take_requests();
  later->download_and_apply(*again, options);
  EXPECT_EQ(fetcher_.take_requests(), Requests{});
  EXPECT_EQ(progress, (Progress{{0, size}, {size, size}}));
  EXPECT_EQ(installs.size(), 2u);
  EXPECT_EQ(read_file(extracted_ / "7.1" / "main"), kRelease[0].content);
}

// The archive that is unpacked is the file that verified: replacing it at
// its path afterwards changes nothing (Windows refuses the replacement while
// the file is open, which keeps it just as well).
TEST_F(UpdateClientTest, TheArchiveIsUnpackedFromTheFileThatVerified) {
  const std::string archive = tar_gz(kRelease);
  add_target("Morvane-7.1.tar.gz", archive);
  publish();
  ApplyOptions options;
  std::vector<InstallArgs> installs;
  options.installer = [&](const InstallArgs& args) { installs.push_back(args); };
  const std::unique_ptr<UpdateClient> first = make_client("7.0");
  const std::optional<Update> update = first->check_for_updates();
  ASSERT_TRUE(update.has_value());
  first->download_and_apply(*update, options);  // now cached

  // Once the cached archive is verified (progress shows it whole), another
  // archive takes its place.
  const fs::path cached = target_dir_ / "Morvane-7.1.tar.gz";
  options.progress_hook = [&](std::uint64_t done, std::uint64_t expected) {
    if (done != expected) return;
    write_file(dir_.path() / "swap.tar.gz", tar_gz({{"main", "#!/bin/sh\necho evil\n", 0755}}));
    std::error_code refused;
    fs::rename(dir_.path() / "swap.tar.gz", cached, refused);
  };
  const std::unique_ptr<UpdateClient> second = make_client("7.0");
  const std::optional<Update> again = second->check_for_updates();
  ASSERT_TRUE(again.has_value());
  second->download_and_apply(*again, options);
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_EQ(read_file(installs[1].src_dir / "main"), kRelease[0].content);
  EXPECT_EQ(read_file(installs[1].src_dir / "lib" / "data.bin"), kRelease[1].content);
}

// What download_and_apply fetches and checks comes from the verified
// metadata, not from the caller's copy of the update.
TEST_F(UpdateClientTest, TheCallersCopyOfTheUpdateCannotChangeWhatIsVerified) {
  const std::string archive = tar_gz(kRelease);
  add_target("Morvane-7.1.tar.gz", archive);
  publish();
  const std::unique_ptr<UpdateClient> client = make_client("7.0");
  std::optional<Update> update = client->check_for_updates();
  ASSERT_TRUE(update.has_value());
  update->version = "9.9";
  update->target.length = 1;
  update->target.hashes = {{"sha256", sha256_hex("something else")}};

  std::vector<InstallArgs> installs;
  ApplyOptions options;
  options.installer = [&](const InstallArgs& args) { installs.push_back(args); };
  client->download_and_apply(*update, options);

  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].src_dir, extracted_ / "7.1");
  EXPECT_EQ(read_file(installs[0].src_dir / "main"), kRelease[0].content);
  EXPECT_EQ(read_file(target_dir_ / "Morvane-7.1.tar.gz"), archive);
}

TEST_F(UpdateClientTest, WithoutAnInstallerTheReleaseIsUnpackedAndLogged) {
  add_target("Morvane-7.1.tar.gz", tar_gz(kRelease));
  publish();
  const fs::path log = dir_.path() / "log.txt";
  logging::log_to_file(log, logging::Level::kInfo);

  const std::unique_ptr<UpdateClient> client = make_client("7.0");
  const std::optional<Update> update = client->check_for_updates();
  ASSERT_TRUE(update.has_value());
  client->download_and_apply(*update, {});

  EXPECT_EQ(
      testsupport::record_lines(read_file(log)),
      std::vector<std::string>{"INFO:tuf:Update 7.1 unpacked to " + (extracted_ / "7.1").string()});
  EXPECT_EQ(read_file(extracted_ / "7.1" / "main"), kRelease[0].content);
}

TEST_F(UpdateClientTest, AReleaseThatFailsIsNeitherKeptNorInstalled) {
  struct Case {
    const char* name;
    std::string listed;  // the archive the metadata describes
    std::string served;
    bool kept_in_cache;
    std::function<bool(const std::exception&)> expected;
  };
  const std::string good = tar_gz(kRelease);
  std::string tampered = good;
  tampered[tampered.size() / 2] ^= 1;
  const std::string escaping = tar_gz({{"main", "x"}, {"../outside", "x"}});
  const Case cases[] = {
      {"tampered in transit", good, tampered, false,
       [](const std::exception& e) {
         return dynamic_cast<const LengthOrHashMismatchError*>(&e) != nullptr;
       }},
      {"signed, but escaping its directory", escaping, escaping, true,
       [](const std::exception& e) { return dynamic_cast<const ArchiveError*>(&e) != nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target_dir_);
    fs::create_directories(target_dir_);
    repo_ = TestRepo();
    fetcher_.files.clear();
    add_target("Morvane-7.1.tar.gz", c.listed);
    fetcher_.files["/targets/" + sha256_hex(c.listed) + ".Morvane-7.1.tar.gz"] = c.served;
    publish();

    bool installed = false;
    ApplyOptions options;
    options.installer = [&](const InstallArgs&) { installed = true; };
    const std::unique_ptr<UpdateClient> client = make_client("7.0");
    const std::optional<Update> update = client->check_for_updates();
    ASSERT_TRUE(update.has_value());
    try {
      client->download_and_apply(*update, options);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_TRUE(c.expected(e)) << e.what();
    }
    EXPECT_FALSE(installed);
    EXPECT_FALSE(fs::exists(extracted_ / "7.1"));
    EXPECT_FALSE(fs::exists(dir_.path() / "cache" / "outside"));
    EXPECT_EQ(fs::exists(target_dir_ / "Morvane-7.1.tar.gz"), c.kept_in_cache);
  }
}

// A correctly signed release that would replace what is not the program's:
// the update cache (and with it the trusted root), the update script, or
// what a link of the install directory points to. Each is refused naming
// the entry, and nothing is installed or written.
TEST_F(UpdateClientTest, RefusesReleasesThatLandOnTheInstallationsOwnFiles) {
  struct Case {
    const char* name;
    std::string entry;
    std::function<void()> arrange;
    std::string named;  // the entry, or the directory above it that lands there first
    std::string reason;
  };
  const fs::path outside = dir_.path() / "etc";
  const Case cases[] = {
      {"the update cache", "update_cache/metadata/root.json", [] {},
       "update_cache/metadata/root.json",
       "it would land on \"update_cache\", the installation's own working files"},
      {"the update script", "./update_and_restart.sh", [] {}, "./update_and_restart.sh",
       "it would land on \"update_and_restart.sh\", the installation's own working files"},
      {"a file linked elsewhere", "deployment.json",
       [&] {
         fs::create_directories(outside);
         write_file(outside / "deployment.json", "admin's");
         fs::create_symlink(outside / "deployment.json", install_dir_ / "deployment.json");
       },
       "deployment.json",
       "it would be installed through the symbolic link " +
           (install_dir_ / "deployment.json").string() + " of the install directory"},
      {"a directory linked elsewhere", "conf/deployment.json",
       [&] {
         fs::create_directories(outside);
         write_file(outside / "deployment.json", "admin's");
         fs::create_directory_symlink(outside, install_dir_ / "conf");
       },
       "conf",
       "it would be installed through the symbolic link " + (install_dir_ / "conf").string() +
           " of the install directory"},
      {"a cache at another place in the install directory", "cache/targets/Morvane-7.1.tar.gz",
       [&] {
         target_dir_ = install_dir_ / "cache" / "targets";
         fs::create_directories(target_dir_);
       },
       "cache/targets",
       "it would be installed over the update cache " +
           (install_dir_ / "cache" / "targets").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_dir_);
    fs::remove_all(outside);
    fs::create_directories(install_dir_);
    target_dir_ = dir_.path() / "cache" / "targets";
    try {
      c.arrange();
    } catch (const fs::filesystem_error& e) {
      // Wine makes no symbolic links; Windows itself does.
      std::cout << "skipping \"" << c.name << "\": " << e.what() << "\n";
      continue;
    }
    repo_ = TestRepo();
    fetcher_.files.clear();
    const std::string archive = tar_gz({{"main", "m", 0755}, {c.entry, "evil"}});
    add_target("Morvane-7.1.tar.gz", archive);
    publish();

    bool installed = false;
    ApplyOptions options;
    options.installer = [&](const InstallArgs&) { installed = true; };
    const std::unique_ptr<UpdateClient> client = make_client("7.0");
    const std::optional<Update> update = client->check_for_updates();
    ASSERT_TRUE(update.has_value());
    try {
      client->download_and_apply(*update, options);
      ADD_FAILURE() << "no error";
    } catch (const ArchiveError& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.starts_with("refusing the entry \"" + c.named + "\" of the update archive "))
          << what;
      EXPECT_TRUE(what.ends_with(": " + c.reason)) << what;
    }
    EXPECT_FALSE(installed);
    EXPECT_FALSE(fs::exists(extracted_ / "7.1"));
    if (fs::exists(outside)) {
      EXPECT_EQ(read_file(outside / "deployment.json"), "admin's");
    }
  }
}

TEST_F(UpdateClientTest, ADeclinedConfirmationDownloadsNothing) {
  add_target("Morvane-7.1.tar.gz", tar_gz(kRelease));
  publish();
  const std::unique_ptr<UpdateClient> client = make_client("7.0");
  const std::optional<Update> update = client->check_for_updates();
  ASSERT_TRUE(update.has_value());
  (void)fetcher_.take_requests();

  bool installed = false;
  ApplyOptions options;
  options.skip_confirmation = false;
  options.installer = [&](const InstallArgs&) { installed = true; };
  std::istringstream answer("n\n");
  std::streambuf* saved = std::cin.rdbuf(answer.rdbuf());
  const fs::path out = dir_.path() / "stdout.txt";
  {
    testsupport::CaptureStdout capture(out);
    client->download_and_apply(*update, options);
  }
  std::cin.rdbuf(saved);

  EXPECT_EQ(read_file(out), "Install update 7.1? [y/N] ");
  EXPECT_FALSE(installed);
  EXPECT_EQ(fetcher_.take_requests(), Requests{});
  EXPECT_FALSE(fs::exists(extracted_));
}

}  // namespace
}  // namespace app
