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

#include "support.h"

namespace road {

namespace fs = std::filesystem;
// The last `n` bytes of a tool's output, for a failure's message.
inline std::string tail(const std::string& text, std::size_t n = 4000) {
  return text.size() <= n ? text : "…" + text.substr(text.size() - n);
}

// How often `part` stands in `text`, overlaps counted.
inline std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Ran {
  int status = 0;
  std::string out, err;
};

// Runs a tool with `env` (the test's environment when empty), at most
// `limit`; its exit status (-1000 when it did not end in time) and output.
inline Ran run_tool(const std::vector<std::string>& argv, const fs::path& cwd,
                    const fs::path& scratch, std::chrono::seconds limit = std::chrono::seconds(120),
                    const std::vector<std::string>& env = {}) {
  const fs::path out = scratch / "tool.out", err = scratch / "tool.err";
  Ran ran;
  {
    testsupport::Child child(argv, cwd, out, err, env);
    ran.status = child.wait(limit);
  }
  ran.out = testsupport::read_file(out);
  ran.err = testsupport::read_file(err);
  return ran;
}

// The same, its standard output; a failure or a run longer than `limit`
// throws with the tool's output.
inline std::string run(const std::vector<std::string>& argv, const fs::path& cwd,
                       const fs::path& scratch,
                       std::chrono::seconds limit = std::chrono::seconds(120),
                       const std::vector<std::string>& env = {}) {
  const Ran ran = run_tool(argv, cwd, scratch, limit, env);
  if (ran.status != 0) {
    throw std::runtime_error(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " ended with " +
                             std::to_string(ran.status) + ":\n" + tail(ran.out) + tail(ran.err));
  }
  return ran.out;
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
