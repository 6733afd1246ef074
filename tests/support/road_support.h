#pragma once

// What the update roads (tests/update_road_test.cpp on Linux,
// tests/wine_update_road_test.cpp under Wine) share: running the tools that
// build, pack and unpack the releases, and reading the program's console.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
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

// The update repository of a road at `repo`: a copy of the prepared one
// (`prepared`/repo, made by the publisher `repo_tool`, keys included) with
// release 7.1 (`prepared`/Morvane-7.1.tar.gz) and kChanges added, or without
// a release when `with_7_1` is false.
inline void make_update_repository(const std::string& repo_tool, const fs::path& prepared,
                                   const fs::path& repo, const fs::path& scratch,
                                   bool with_7_1 = true) {
  run({"/bin/cp", "-a", (prepared / "repo").string(), repo.string()}, scratch, scratch);
  if (!with_7_1) return;
  std::vector<std::string> add = {repo_tool, "add", repo.string(),
                                  (prepared / "Morvane-7.1.tar.gz").string()};
  for (const std::string& change : kChanges) add.insert(add.end(), {"--change", change});
  run(add, scratch, scratch);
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
