#pragma once

// Tests that need private mount and process namespaces (as root): the test
// runs again as a child of its own program under unshare, with a variable
// in its environment that tells the copy inside that it is inside, and the
// outer test takes over the inner one's outcome.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

extern char** environ;

namespace testsupport {

// Why private mount and process namespaces cannot be made here (this
// process is not root, or unshare refuses them), or "" when they can.
inline std::string why_no_namespaces() {
  if (::geteuid() != 0) return "needs root, for private mount and process namespaces";
  const TempDir probe;
  const fs::path out = probe.path() / "out", err = probe.path() / "err";
  Child child({"/usr/bin/unshare", "--mount", "--propagation", "private", "--pid", "--fork",
               "--mount-proc", "/bin/true"},
              probe.path(), out, err);
  const int status = child.wait(std::chrono::seconds(30));
  if (status == 0) return "";
  return "unshare cannot make private mount and process namespaces here (exit status " +
         std::to_string(status) + "): " + read_file(out) + read_file(err);
}

// Runs the current test again inside new private mount and process
// namespaces (the copy is their first process, /proc mounted for them), in
// `cwd`, with `variable`=`value` added to this process's environment, for at
// most `limit`. Its skip skips this test; its failure, or its not saying
// that it passed, fails it with the copy's output.
inline void rerun_in_namespaces(const std::string& variable, const std::string& value,
                                const fs::path& cwd, std::chrono::seconds limit) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(variable + "=" + value);
  const TempDir dir;
  const fs::path out = dir.path() / "out", err = dir.path() / "err";
  int status = 0;
  {
    // --kill-child: should unshare be killed, the namespaces' first process
    // goes with it, and with that every process in them.
    Child child({"/usr/bin/unshare", "--mount", "--propagation", "private", "--pid", "--fork",
                 "--mount-proc", "--kill-child", fs::read_symlink("/proc/self/exe").string(),
                 "--gtest_filter=" + name, "--gtest_color=no"},
                cwd, out, err, env);
    status = child.wait(limit);
  }
  const std::string output = read_file(out) + read_file(err);
  if (contains(output, "[  SKIPPED ] " + name)) GTEST_SKIP() << output;
  if (status != 0 || !contains(output, "[       OK ] " + name)) {
    ADD_FAILURE() << "inside the namespaces (exit status " << status << "):\n" << output;
  }
}

}  // namespace testsupport
