#pragma once

// Small helpers shared by the integration and end-to-end tests: those of
// tests/support_files.h and the POSIX side (processes, /proc). Tests inside
// the program's own process include tests/capture_stream.h as well.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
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
// and standard error in files and the environment `env` (this process's when
// empty). Killed (with its process group, when it has one of its own) and
// reaped when the object goes. Used from one thread.
class Child {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    fs::path cwd;
    fs::path out;
    fs::path err;
    // A process group of its own, and /dev/null as its standard input.
    bool own_group = false;
    // Run in the child before it changes to `cwd`; false ends it with 125.
    std::function<bool()> prepare;
  };

  Child(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out,
        const fs::path& err, const std::vector<std::string>& env = {})
      : Child(Options{argv, env, cwd, out, err, false, {}}) {}

  explicit Child(const Options& options) : group_(options.own_group), err_(options.err) {
    std::vector<char*> args;
    for (const auto& a : options.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      if (group_) {
        ::setpgid(0, 0);
        const int in = ::open("/dev/null", O_RDONLY);
        if (in < 0) ::_exit(126);
        ::dup2(in, STDIN_FILENO);
      }
      int o = ::open(options.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(options.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0) ::_exit(126);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
      if (options.prepare && !options.prepare()) ::_exit(125);
      if (::chdir(options.cwd.c_str()) != 0) ::_exit(126);
      if (options.env.empty()) {
        ::execv(args[0], args.data());
      } else {
        ::execve(args[0], args.data(), envp.data());
      }
      ::_exit(127);
    }
    if (group_) ::setpgid(pid_, pid_);  // from this side too, so the group exists before any kill
  }
  ~Child() {
    if (pid_ <= 0) return;
    if (group_) ::kill(-pid_, SIGKILL);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void signal(int number) { ::kill(pid_, number); }
  void terminate() { signal(SIGTERM); }
  [[nodiscard]] long pid() const { return pid_; }
  [[nodiscard]] const fs::path& error_file() const { return err_; }

  // False once it has ended (and been reaped).
  bool running() {
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return false;
  }

  // The exit status, or -signal; -1000 when it did not end within `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
      if (std::chrono::steady_clock::now() >= deadline) return -1000;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool group_ = false;
  fs::path err_;
  bool reaped_ = false;
  int status_ = 0;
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
