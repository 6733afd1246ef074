#pragma once

// Small helpers shared by the integration and end-to-end tests: those of
// tests/support_files.h and the POSIX side (processes, /proc). Tests inside
// the program's own process include tests/capture_stream.h as well.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support_files.h"

namespace testsupport {

// Sets the process's file-creation mask while it lives.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t saved_;
};

// What /proc says of a process: its state letter, parent and process group;
// state 0 when there is no such process.
struct ProcStat {
  char state = 0;
  long parent = -1;
  long group = -1;
};

inline ProcStat proc_stat(long pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  ProcStat stat;
  const std::size_t name_end = text.rfind(')');  // the name may hold anything but ends there
  if (name_end == std::string::npos || std::sscanf(text.c_str() + name_end + 1, " %c %ld %ld",
                                                   &stat.state, &stat.parent, &stat.group) != 3) {
    return ProcStat{};
  }
  return stat;
}

// True for a process that exists and is not a zombie.
inline bool alive(long pid) {
  const char state = proc_stat(pid).state;
  return state != 0 && state != 'Z';
}

// The live (not zombie) processes of a process group.
inline std::set<long> live_members(long group) {
  std::set<long> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(name);
    const ProcStat stat = proc_stat(pid);
    if (stat.group == group && stat.state != 0 && stat.state != 'Z') members.insert(pid);
  }
  return members;
}

// A program started in a directory of its choosing, with its standard output
// and standard error in files. Killed and reaped when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out,
        const fs::path& err, const std::vector<std::string>& env = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      if (env.empty()) {
        ::execv(args[0], args.data());
      } else {
        ::execve(args[0], args.data(), envp.data());
      }
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void signal(int number) { ::kill(pid_, number); }
  [[nodiscard]] long pid() const { return pid_; }

  // The exit status, or -signal; -1000 when it did not end within `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    int status = 0;
    bool ended = wait_for(
        [&] {
          pid_t r = ::waitpid(pid_, &status, WNOHANG);
          return r == pid_;
        },
        limit);
    if (!ended) return -1000;
    reaped_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The environment the tests give the program and restic: a private home and
// cache, a UTF-8 locale; no session bus and no display, so no tray icon.
inline std::vector<std::string> base_environment(const fs::path& home) {
  return {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "LANG=C.UTF-8",
          "RESTIC_CACHE_DIR=" + (home / "cache").string()};
}

// Runs the shipped engine as the test's own tool, the password in its
// environment, and returns its standard output. A failure fails the test.
inline std::string restic(const std::vector<std::string>& args, const std::string& password,
                          const fs::path& scratch) {
  std::vector<std::string> argv = {MORVANE_ENGINE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = base_environment(scratch);
  env.push_back("RESTIC_PASSWORD=" + password);
  const fs::path out = scratch / "restic.out", err = scratch / "restic.err";
  Child child(argv, scratch, out, err, env);
  const int status = child.wait(std::chrono::seconds(120));
  if (status != 0) ADD_FAILURE() << "restic failed (" << status << "): " << read_file(err);
  return read_file(out);
}

}  // namespace testsupport
