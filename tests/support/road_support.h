#pragma once

// What the update roads (tests/update_road_test.cpp and
// tests/sandbox_road_test.cpp on Linux, tests/wine_update_road_test.cpp under
// Wine) share: running the tools that build, pack and unpack the releases,
// and reading the program's console.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runner.h"
#include "support.h"

namespace road {

namespace fs = std::filesystem;
// The tests' runner (tests/support/runner.h), under the names the roads use.
using testsupport::Ran;
using testsupport::run;
using testsupport::run_tool;
using testsupport::tail;

// How often `part` stands in `text`, overlaps counted.
inline std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// What the road's release 7.1 says is new.
inline const std::vector<std::string> kChanges = {"Größere Pakete beim Sichern",
                                                  "Bericht nennt die Dauer"};

// Release 7.1 (`prepared`/Morvane-7.1.tar.gz) with kChanges, added by the
// publisher `repo_tool` to the update repository at `repo`.
inline void publish_7_1(const std::string& repo_tool, const fs::path& prepared,
                        const fs::path& repo, const fs::path& scratch) {
  std::vector<std::string> add = {repo_tool, "add", repo.string(),
                                  (prepared / "Morvane-7.1.tar.gz").string()};
  for (const std::string& change : kChanges) add.insert(add.end(), {"--change", change});
  run(add, scratch, scratch);
}

// The update repository of a road at `repo`: a copy of the prepared one
// (`prepared`/repo, made by the publisher `repo_tool`, keys included) with
// release 7.1 published, or without a release when `with_7_1` is false.
inline void make_update_repository(const std::string& repo_tool, const fs::path& prepared,
                                   const fs::path& repo, const fs::path& scratch,
                                   bool with_7_1 = true) {
  run({"/bin/cp", "-a", (prepared / "repo").string(), repo.string()}, scratch, scratch);
  if (with_7_1) publish_7_1(repo_tool, prepared, repo, scratch);
}

// Where and with what the Linux roads build the packaged program.
struct PackagedBuild {
  std::string cmake;      // the cmake executable
  fs::path source_dir;    // the source tree
  fs::path build_dir;     // the packaged program's build tree, shared by the roads
  std::string repo_tool;  // morvane-repo
};

// Configures and builds the packaged program as `version` and packs it with
// `root_json`; the archive's path, nullopt when the build made an archive of
// another version. Both versions are built in one build directory, one after
// the other: the second recompiles only what the version enters.
inline std::optional<fs::path> build_release(const PackagedBuild& build, const std::string& version,
                                             const fs::path& root_json, const fs::path& scratch) {
  fs::create_directories(build.build_dir);
  for (const fs::directory_entry& e : fs::directory_iterator(build.build_dir)) {
    if (e.path().extension() == ".gz") fs::remove(e.path());
  }
  const unsigned jobs = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  run({build.cmake, "--preset", "release", "-B", build.build_dir.string(), "-DMORVANE_PACKAGED=ON",
       "-DMORVANE_BUILD_TESTS=OFF", "-DMORVANE_BUILD_BENCH=OFF", "-DMORVANE_VERSION=" + version,
       "-DMORVANE_RELEASE_ROOT=" + root_json.string()},
      build.source_dir, scratch, std::chrono::seconds(300));
  run({build.cmake, "--build", build.build_dir.string(), "--target", "release-archive", "-j",
       std::to_string(jobs)},
      build.source_dir, scratch, std::chrono::seconds(900));
  const fs::path archive = build.build_dir / ("Morvane-" + version + ".tar.gz");
  if (!fs::exists(archive)) return std::nullopt;
  return archive;
}

// What every Linux road starts from, in a directory of its own: a repository
// made by morvane-repo ("repo", keys included, no release yet), and the
// release archives of 7.0 and 7.1 built with its root.json
// ("Morvane-7.0.tar.gz", "Morvane-7.1.tar.gz"), each also unpacked
// ("tree-7.0", "tree-7.1").
struct Releases {
  std::unique_ptr<testsupport::TempDir> dir;
  std::string skip;  // why the road cannot be taken with this source tree
  std::string failure;
};

inline Releases prepare_releases(const PackagedBuild& build) {
  Releases p;
  p.dir = std::make_unique<testsupport::TempDir>();
  const fs::path dir = p.dir->path();
  try {
    run({build.repo_tool, "init", (dir / "repo").string()}, dir, dir);
    for (const std::string version : {"7.0", "7.1"}) {
      const std::optional<fs::path> archive =
          build_release(build, version, dir / "repo" / "metadata" / "root.json", dir);
      if (!archive) {
        p.skip = "the build cannot make release " + version +
                 " yet: -DMORVANE_VERSION gave no Morvane-" + version + ".tar.gz";
        return p;
      }
      const fs::path copy = dir / archive->filename();
      fs::copy_file(*archive, copy);
      const fs::path tree = dir / ("tree-" + version);
      fs::create_directories(tree);
      run({"/usr/bin/tar", "-xzf", copy.string(), "-C", tree.string()}, dir, dir);
    }
    // The guarded start-up search logs this message; a program without it
    // cannot take the road yet.
    if (!testsupport::contains(testsupport::read_file(dir / "tree-7.0" / "main"),
                               "Update fehlgeschlagen")) {
      p.skip = "the program has no update search at start yet";
    }
  } catch (const std::exception& e) {
    p.failure = e.what();
  }
  return p;
}

// "\r0.0%\r41.7%…\r100.0%\n": the progress as it overwrites one console line.
inline bool is_progress_line(const std::string& line) {
  if (!line.starts_with('\r') || !line.ends_with("\r100.0%\n")) return false;
  std::istringstream figures(line.substr(1, line.size() - 2));
  for (std::string f; std::getline(figures, f, '\r');) {
    // Digits, a point, one digit and "%".
    const std::size_t point = f.find('.');
    if (point == 0 || point == std::string::npos || f.size() != point + 3 || f.back() != '%' ||
        !std::all_of(f.begin(), f.begin() + point, ::isdigit) || !::isdigit(f[point + 1])) {
      return false;
    }
  }
  return true;
}

}  // namespace road
