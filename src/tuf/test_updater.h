#pragma once

// The fixture of the updater's tests: a test repository served by a
// MapFetcher and an updater over directories of a temporary one.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support_files.h"
#include "tuf/digest.h"
#include "tuf/fetcher.h"
#include "tuf/names.h"
#include "tuf/test_repo.h"
#include "tuf/updater.h"

namespace tuf::testing {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

using Requests = std::vector<std::string>;
const Requests kFreshRefresh = {"/metadata/2.root.json", "/metadata/timestamp.json",
                                "/metadata/1.snapshot.json", "/metadata/1.targets.json"};

template <class E>
std::function<bool(const std::function<void()>&)> throws() {
  return [](const std::function<void()>& action) {
    try {
      action();
    } catch (const E&) {
      return true;
    } catch (...) {
      return false;
    }
    return false;
  };
}

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    fs::create_directories(metadata_dir_);
    fs::create_directories(target_dir_);
  }

  // Serves the repository's current timestamp, snapshot, targets and
  // delegated roles under their consistent-snapshot names.
  void publish() {
    fetcher_.files["/metadata/timestamp.json"] = repo_.bytes("timestamp");
    publish_versioned("snapshot");
    publish_versioned("targets");
    for (const auto& [name, document] : repo_.delegated) publish_versioned(name);
  }
  void publish_versioned(const std::string& role) {
    const std::string version = std::to_string(repo_.signed_of(role)["version"].get<int>());
    fetcher_.files["/metadata/" + version + "." + quote(role) + ".json"] = repo_.bytes(role);
  }
  void trust_root() { write_file(metadata_dir_ / "root.json", repo_.bytes("root")); }
  void add_target(const std::string& role, const std::string& path, const std::string& content) {
    repo_.signed_of(role)["targets"][path] = {
        {"length", content.size()},
        {"hashes", {{"sha256", sha256_hex(content)}}},
    };
  }

  Updater make_updater(UpdaterConfig config = {}) {
    return Updater({.metadata_dir = metadata_dir_,
                    .metadata_base_url = std::string(kServer) + "/metadata",
                    .target_dir = target_dir_,
                    .target_base_url = std::string(kServer) + "/targets/",
                    .config = config},
                   fetcher_);
  }
  std::string local(const std::string& name) { return read_file(metadata_dir_ / name); }

  TempDir dir_;
  fs::path metadata_dir_ = dir_.path() / "metadata";
  fs::path target_dir_ = dir_.path() / "targets";
  TestRepo repo_;
  MapFetcher fetcher_;
};

}  // namespace tuf::testing
