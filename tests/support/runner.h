#pragma once

// Running a tool to its end from a test: its exit status and output, or a
// failure that throws with the tool's output. The tests' one way to run the
// tools that build, pack, install and inspect.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.h"

namespace testsupport {

// The last `n` bytes of a tool's output, for a failure's message.
inline std::string tail(const std::string& text, std::size_t n = 4000) {
  return text.size() <= n ? text : "…" + text.substr(text.size() - n);
}

struct Ran {
  int status = 0;
  std::string out, err;
};

// Runs a tool in `cwd` with `env` (the test's environment when empty), at
// most `limit`, its output kept in files in `scratch`; its exit status
// (-1000 when it did not end in time) and output.
inline Ran run_tool(const std::vector<std::string>& argv, const fs::path& cwd,
                    const fs::path& scratch, std::chrono::seconds limit = std::chrono::seconds(120),
                    const std::vector<std::string>& env = {}) {
  const fs::path out = scratch / "tool.out", err = scratch / "tool.err";
  Ran ran;
  {
    Child child(argv, cwd, out, err, env);
    ran.status = child.wait(limit);
  }
  ran.out = read_file(out);
  ran.err = read_file(err);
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

}  // namespace testsupport
