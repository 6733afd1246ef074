#pragma once

// What the Linux update roads (tests/update_road_test.cpp,
// tests/sandbox_road_test.cpp) share inside their namespaces, where they are
// the first process and the packaged program is installed in /opt/Morvane:
// the processes as /proc shows them, the hand-over from 7.0 to 7.1 through
// the update script, and what the script leaves behind.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "app/update/install_linux.h"
#include "support_files.h"

namespace linux_road {

namespace fs = std::filesystem;
using testsupport::contains;
using testsupport::read_file;

inline const fs::path kInstallDir = "/opt/Morvane";
inline const fs::path kScript = kInstallDir / app::kUpdateScriptName;

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string cmdline;  // arguments separated by blanks
  std::string exe;      // empty when unreadable
};

inline std::vector<ProcessInfo> processes() {
  std::vector<ProcessInfo> found;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    ProcessInfo info;
    info.pid = std::stoi(name);
    // "pid (comm) state ppid …"; comm may hold blanks and parentheses.
    const std::string stat = read_file(e.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    rest >> state >> info.ppid;
    info.cmdline = read_file(e.path() / "cmdline");
    std::replace(info.cmdline.begin(), info.cmdline.end(), '\0', ' ');
    info.exe = fs::read_symlink(e.path() / "exe", ec).string();
    found.push_back(info);
  }
  return found;
}

inline std::vector<ProcessInfo> processes_running(const std::string& part) {
  std::vector<ProcessInfo> found;
  for (const ProcessInfo& p : processes()) {
    if (contains(p.cmdline, part)) found.push_back(p);
  }
  return found;
}

inline bool running(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

// Waits, at most `limit`, for the child `pid` to end; its exit status, -signal,
// or -1000 when it did not end in time.
inline int wait_child(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (!testsupport::wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    return -1000;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Every process of the namespace but this one, killed; they are reaped by
// their owners here or vanish with the namespace. Only as its first process.
inline void end_every_other_process() {
  if (::getpid() != 1) return;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    if (pid != 1) ::kill(pid, SIGKILL);
  }
}

// Waits until the one update script runs and 7.1, its child, has printed its
// banner on `err`; gives both.
inline bool wait_for_handover(const fs::path& err, std::optional<ProcessInfo>& script,
                              std::optional<ProcessInfo>& new_program) {
  return testsupport::wait_for(
      [&] {
        const std::vector<ProcessInfo> scripts = processes_running(kScript.string());
        if (scripts.size() != 1) return false;
        script = scripts.front();
        for (const ProcessInfo& p : processes()) {
          if (p.ppid == script->pid && p.exe == (kInstallDir / "main").string()) new_program = p;
        }
        return new_program.has_value() && contains(read_file(err), "INFO:main:Morvane 7.1\n");
      },
      std::chrono::seconds(60));
}

// The staging trees of installations in the update cache.
inline std::vector<std::string> staging_trees() {
  std::vector<std::string> found;
  for (const fs::directory_entry& e : fs::directory_iterator(kInstallDir / "update_cache")) {
    if (e.path().filename().string().starts_with("installing-")) found.push_back(e.path());
  }
  return found;
}

// Once 7.1 has ended, the script has cleaned up after it: the script, its
// staging tree and the previous release are gone, and the installation holds
// 7.1 (`new_main`) beside its deployment.json.
inline void expect_cleaned_up(const fs::path& new_main) {
  EXPECT_FALSE(fs::exists(kScript));
  EXPECT_EQ(staging_trees(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(kInstallDir / "previous"));
  EXPECT_EQ(read_file(kInstallDir / "main"), read_file(new_main));
  EXPECT_TRUE(fs::exists(kInstallDir / "deployment.json"));
}

}  // namespace linux_road
