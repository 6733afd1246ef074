#pragma once

// A TUF repository that the release publisher makes, for the tests of the
// update client and the update search: morvane-repo and scripts/pack-release
// build it in a fresh directory, tests/support/http_server.py serves it over HTTPS
// on 127.0.0.1 with a certificate of a test CA that the test makes with
// openssl. Include after smtp_fixture.h, support.h and http_fixture.h; needs
// MORVANE_REPO_TOOL and MORVANE_PACK_RELEASE.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http_fixture.h"
#include "log/log.h"
#include "smtp_fixture.h"
#include "support.h"
#include "tuf/fetcher.h"

namespace update_repo {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

inline constexpr const char* kRepoTool = MORVANE_REPO_TOOL;
inline constexpr const char* kPackRelease = MORVANE_PACK_RELEASE;

// One entry of a directory tree, as an installer would copy it.
struct Entry {
  bool directory = false;
  bool executable = false;  // the owner may execute it (files only)
  std::string bytes;        // files only
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;  // relative name -> entry

inline void PrintTo(const Entry& entry, std::ostream* out) {
  if (entry.directory) {
    *out << "directory";
  } else {
    *out << "file of " << entry.bytes.size() << " bytes"
         << (entry.executable ? ", executable" : "");
  }
}

inline Tree read_tree(const fs::path& root) {
  Tree tree;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    Entry entry;
    entry.directory = e.is_directory();
    if (!entry.directory) {
      entry.executable = (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
      entry.bytes = testsupport::read_file(e.path());
    }
    tree[fs::relative(e.path(), root).generic_string()] = std::move(entry);
  }
  return tree;
}

// Bytes that gzip cannot shrink, so that the archive arrives in many chunks.
inline std::string noise(std::size_t n) {
  std::string bytes(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return bytes;
}

inline fs::path made(const fs::path& dir) {
  fs::create_directories(dir);
  return dir;
}

// A served file replaced by other bytes until the object goes. The file is
// removed before it is written, so that a hard link to it keeps the original.
class Replaced {
 public:
  Replaced(fs::path path, const std::string& bytes)
      : path_(std::move(path)), original_(testsupport::read_file(path_)) {
    fs::remove(path_);
    testsupport::write_file(path_, bytes);
  }
  ~Replaced() {
    fs::remove(path_);
    testsupport::write_file(path_, original_);
  }
  Replaced(const Replaced&) = delete;
  Replaced& operator=(const Replaced&) = delete;

 private:
  fs::path path_;
  std::string original_;
};

// The process's log goes to `file` (every level) while the object lives, and
// back to standard error after.
class LogToFile {
 public:
  explicit LogToFile(const fs::path& file) { logging::log_to_file(file, logging::Level::kDebug); }
  ~LogToFile() { logging::log_to_stderr(logging::Level::kDebug); }
  LogToFile(const LogToFile&) = delete;
  LogToFile& operator=(const LogToFile&) = delete;
};

// A repository made by morvane-repo in a fresh directory, served over HTTPS
// once made.
class ReleaseRepoTest : public ::testing::Test {
 protected:
  // Runs one of the release tools; its standard output. A failure ends the test.
  std::string run(const Strings& argv) {
    const fs::path out = dir_.path() / "tool.out", err = dir_.path() / "tool.err";
    testsupport::Child child(argv, dir_.path(), out, err);
    const int status = child.wait(std::chrono::seconds(90));
    if (status != 0) {
      throw std::runtime_error(argv[0] + " " + argv[1] + " ended with " + std::to_string(status) +
                               ": " + testsupport::read_file(err));
    }
    return testsupport::read_file(out);
  }

  void init_repo(const std::string& key_type) {
    run({kRepoTool, "init", repo_.string(), "--key-type", key_type});
    server_ = std::make_unique<http_fixture::HttpServer>(
        http_fixture::HttpServer::Options{.pki = &pki_, .serve_dir = repo_});
  }

  struct Release {
    fs::path tree;
    fs::path archive;
  };

  // Lays out an install tree with the repository's current root.json beside
  // the program, packs it and publishes it as `version`.
  Release publish(const std::string& version, const Strings& changes) {
    const Release release{dir_.path() / ("tree-" + version),
                          dir_.path() / ("Morvane-" + version + ".tar.gz")};
    fs::create_directories(release.tree / "app");
    testsupport::write_file(release.tree / "main", "#!/bin/sh\necho Morvane " + version + "\n");
    fs::permissions(release.tree / "main", fs::perms(0755));
    fs::copy_file(repo_ / "metadata" / "root.json", release.tree / "root.json");
    testsupport::write_file(release.tree / "app" / "data.bin", noise(512 * 1024));
    run({kPackRelease, release.tree.string(), release.archive.string()});
    Strings add = {kRepoTool,   "add",  repo_.string(), release.archive.string(),
                   "--version", version};
    for (const std::string& change : changes) add.insert(add.end(), {"--change", change});
    run(add);
    return release;
  }

  static tuf::FetcherOptions fetcher_options(const std::string& ca_file) {
    tuf::FetcherOptions options;
    options.connect_timeout_seconds = 10;
    options.low_speed_seconds = 10;
    options.ca_file = ca_file;
    return options;
  }

  testsupport::TempDir dir_;
  smtp_fixture::Pki pki_{made(dir_.path() / "pki")};
  const fs::path repo_ = dir_.path() / "repo";
  std::unique_ptr<http_fixture::HttpServer> server_;
};

}  // namespace update_repo
