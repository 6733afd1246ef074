// The resident memory of the built program while it idles between backups,
// and how often it wakes up meanwhile.
//
// Starts the program in a scratch working directory whose configuration holds
// one LOCAL entry (interval 60 minutes, LOG_LEVEL "INFO") and whose fake engine
// answers "backup" with one summary record. Once the log shows the first
// backup finished, and a second later, it reads the program's figures from
// /proc/<pid>/status (and Pss from smaps_rollup). Then it counts the context
// switches of all the program's threads over a window (120 s unless told
// otherwise): every wake-up of an idle thread is one. At last it ends the
// program with SIGTERM (SIGKILL after 10 s).
//
// Usage: bench_idle_footprint [program [window_seconds]]
//        (default: the program built with it, 120 s)
// Prints figures only; the exit status is 0 whether the target is met or not,
// 1 when the program could not be measured.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"

namespace {

using namespace std::chrono_literals;

constexpr long kTargetKib = 8 * 1024;
constexpr long kWakeUpTarget = 0;  // context switches in the window
constexpr std::chrono::seconds kDefaultWindow{120};
constexpr auto kStartTimeout = 30s;
constexpr auto kSettle = 1s;
constexpr auto kStopTimeout = 10s;
constexpr const char* kFinishedLine = "INFO:root:Backupprozess beendet";

constexpr const char* kFakeEngine =
    "#!/bin/sh\n"
    "# Fake engine: \"unlock\" succeeds, \"backup\" reports one summary record.\n"
    "case \"$1\" in\n"
    "  backup) printf '%s\\n' "
    "'{\"message_type\":\"summary\",\"files_new\":2,\"files_changed\":0,\"files_unmodified\":0,"
    "\"dirs_new\":1,\"dirs_changed\":0,\"dirs_unmodified\":0,\"data_blobs\":2,\"tree_blobs\":2,"
    "\"data_added\":1024,\"total_files_processed\":2,\"total_bytes_processed\":60,"
    "\"total_duration\":0.5,\"snapshot_id\":\"0123abcd\"}' ;;\n"
    "  *) exit 0 ;;\n"
    "esac\n";

// The program under test, started with fork and exec in its working
// directory, its output going to files. Owns the child: the destructor kills
// and reaps one that is still there. One thread.
class Program {
 public:
  Program(const std::filesystem::path& program, const std::filesystem::path& work,
          const std::filesystem::path& out_file, const std::filesystem::path& err_file) {
    std::string program_text = program.string();
    std::vector<char*> argv = {program_text.data(), nullptr};
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
      int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || ::chdir(work.c_str()) != 0) ::_exit(126);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::close(out);
      ::close(err);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      (void)wait_for(kStopTimeout);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() const { return !status_; }

  // Reaps the child when it has ended; true when it has (now or before).
  [[nodiscard]] bool poll() {
    if (status_) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = status;
    return status_.has_value();
  }

  // Polls until the child ends or `timeout` passes; true when it ended.
  [[nodiscard]] bool wait_for(std::chrono::milliseconds timeout) {
    bench::Clock::time_point deadline = bench::Clock::now() + timeout;
    while (!poll()) {
      if (bench::Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  [[nodiscard]] std::string describe_end() const {
    if (!status_) return "still running";
    if (WIFEXITED(*status_)) return fmt::format("exit status {}", WEXITSTATUS(*status_));
    if (WIFSIGNALED(*status_)) return fmt::format("killed by signal {}", WTERMSIG(*status_));
    return fmt::format("wait status {}", *status_);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// One thread of the program: its name and its context switches so far.
struct ThreadSwitches {
  std::string name;
  long switches = 0;
};

// Every thread of process `pid` by thread id, read from /proc/<pid>/task.
std::map<long, ThreadSwitches> read_switches(pid_t pid) {
  std::map<long, ThreadSwitches> threads;
  std::error_code error;
  const std::filesystem::path tasks = fmt::format("/proc/{}/task", pid);
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    const std::string status = bench::read_file(entry.path() / "status");
    std::optional<long> voluntary = bench::status_field(status, "voluntary_ctxt_switches");
    std::optional<long> forced = bench::status_field(status, "nonvoluntary_ctxt_switches");
    if (!voluntary || !forced) continue;  // the thread ended while we looked
    std::string name = bench::read_file(entry.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    threads[std::strtol(entry.path().filename().c_str(), nullptr, 10)] = {name,
                                                                          *voluntary + *forced};
  }
  return threads;
}

std::string tail(const std::string& text, std::size_t max_bytes = 2000) {
  return text.size() <= max_bytes ? text : "..." + text.substr(text.size() - max_bytes);
}

void print_outputs(const std::filesystem::path& base) {
  fmt::print(stderr, "--- standard output\n{}\n--- standard error\n{}\n--- backup.log\n{}\n",
             tail(bench::read_file(base / "stdout.txt")),
             tail(bench::read_file(base / "stderr.txt")),
             tail(bench::read_file(base / "backup.log")));
}

}  // namespace

int main(int argc, char** argv) {
  // Absolute: the program is started in its own working directory.
  const std::filesystem::path program =
      std::filesystem::absolute(argc > 1 ? argv[1] : MORVANE_MAIN_PROGRAM);
  const std::chrono::seconds window =
      argc > 2 ? std::chrono::seconds(std::strtol(argv[2], nullptr, 10)) : kDefaultWindow;
  if (window <= std::chrono::seconds::zero()) {
    fmt::print(stderr, "bench_idle_footprint: the window must be a positive number of seconds\n");
    return 1;
  }
  try {
    bench::TempDir dir("morvane-bench-idle");
    const std::filesystem::path base = dir.path();
    const std::filesystem::path work = base / "work";
    std::filesystem::create_directory(work);
    bench::write_executable(work / "morvane_linux_64", kFakeEngine);
    bench::write_file(base / "config.json",
                      fmt::format(R"({{"LOG_LEVEL": "INFO", "REPOSITORIES": [{{)"
                                  R"("REPO_NAME": "bench", "REPO_URL": "{}", )"
                                  R"("REPO_BACKEND": "LOCAL", "FILES_TO_BACKUP": "/data", )"
                                  R"("EXCLUDE_FILES": "", "RESTIC_PASSWORD": "pw", )"
                                  R"("RESTIC_PACK_SIZE": "16", "BACKUP_INTERVAL": 60}}]}})",
                                  (base / "repo").string()));

    fmt::print("Idle footprint benchmark: {}\n", program.string());
    bench::Clock::time_point start = bench::Clock::now();
    Program running(program, work, base / "stdout.txt", base / "stderr.txt");

    bool finished = false;
    while (bench::Clock::now() - start < kStartTimeout) {
      if (bench::read_file(base / "backup.log").find(kFinishedLine) != std::string::npos) {
        finished = true;
        break;
      }
      if (running.poll()) break;
      std::this_thread::sleep_for(20ms);
    }
    if (!finished) {
      std::fflush(stdout);
      fmt::print(stderr, "no finished backup in the log after {:.1f} s (program: {})\n",
                 bench::seconds_since(start), running.describe_end());
      print_outputs(base);
      return 1;
    }
    double first_backup = bench::seconds_since(start);
    std::this_thread::sleep_for(kSettle);

    const std::string proc_dir = fmt::format("/proc/{}", running.pid());
    const std::string status = bench::read_file(proc_dir + "/status");
    const std::string rollup = bench::read_file(proc_dir + "/smaps_rollup");
    if (running.poll() || status.empty()) {
      std::fflush(stdout);
      fmt::print(stderr, "the program ended before it could be measured ({})\n",
                 running.describe_end());
      print_outputs(base);
      return 1;
    }
    std::optional<long> rss = bench::status_field(status, "VmRSS");
    std::optional<long> threads = bench::status_field(status, "Threads");

    fmt::print("first backup logged after {:.0f} ms; figures taken {} s later\n\n",
               first_backup * 1e3, std::chrono::seconds(kSettle).count());
    fmt::print("  {:<10} {:>12}\n", "VmRSS", bench::format_kib(rss));
    fmt::print("  {:<10} {:>12}   (anonymous)\n", "RssAnon",
               bench::format_kib(bench::status_field(status, "RssAnon")));
    fmt::print("  {:<10} {:>12}   (mapped files: program and libraries)\n", "RssFile",
               bench::format_kib(bench::status_field(status, "RssFile")));
    fmt::print("  {:<10} {:>12}   (libraries' pages shared with other processes split up)\n", "Pss",
               bench::format_kib(bench::status_field(rollup, "Pss")));
    fmt::print("  {:<10} {:>12}\n", "VmHWM",
               bench::format_kib(bench::status_field(status, "VmHWM")));
    fmt::print("  {:<10} {:>12}\n", "Threads", threads ? fmt::format("{}", *threads) : "n/a");

    // Wake-ups while idle: the threads' context switches over the window.
    // A thread that ends or starts within it counts with what it did while
    // seen; either shows as a change of the thread list.
    fmt::print("\nidling for {} s ...\n", window.count());
    std::fflush(stdout);
    std::map<long, ThreadSwitches> before = read_switches(running.pid());
    std::this_thread::sleep_for(window);
    std::map<long, ThreadSwitches> after = read_switches(running.pid());
    if (running.poll() || after.empty()) {
      std::fflush(stdout);
      fmt::print(stderr, "the program ended while it idled ({})\n", running.describe_end());
      print_outputs(base);
      return 1;
    }
    long wake_ups = 0;
    bool same_threads = true;
    fmt::print("\ncontext switches in {} s, per thread (voluntary + involuntary)\n",
               window.count());
    for (const auto& [tid, thread] : after) {
      auto seen = before.find(tid);
      long switches = thread.switches - (seen == before.end() ? 0 : seen->second.switches);
      wake_ups += switches;
      same_threads = same_threads && seen != before.end();
      fmt::print("  {:<7} {:<16} {:>8}{}\n", tid, thread.name, switches,
                 seen == before.end() ? "   (started in the window)" : "");
    }
    for (const auto& [tid, thread] : before) {
      if (!after.contains(tid)) {
        same_threads = false;
        fmt::print("  {:<7} {:<16} {:>8}   (ended in the window)\n", tid, thread.name, "?");
      }
    }
    fmt::print("  {:<24} {:>8}   ({:.2f} per second)\n", "all threads", wake_ups,
               static_cast<double>(wake_ups) / static_cast<double>(window.count()));

    fmt::print("\nTargets\n  idle VmRSS at most {}: {}  -> {}\n", bench::format_kib(kTargetKib),
               bench::format_kib(rss), bench::met(rss && *rss <= kTargetKib));
    fmt::print("  idle wake-ups in {} s at most {}: {}  -> {}\n", window.count(), kWakeUpTarget,
               wake_ups, bench::met(wake_ups <= kWakeUpTarget && same_threads));

    bench::Clock::time_point stop = bench::Clock::now();
    ::kill(running.pid(), SIGTERM);
    if (running.wait_for(kStopTimeout)) {
      fmt::print("\nSIGTERM: ended after {:.0f} ms, {}\n", bench::seconds_since(stop) * 1e3,
                 running.describe_end());
    } else {
      ::kill(running.pid(), SIGKILL);
      (void)running.wait_for(kStopTimeout);
      fmt::print("\nSIGTERM: still running after {} s, killed ({})\n",
                 std::chrono::seconds(kStopTimeout).count(), running.describe_end());
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_idle_footprint: {}\n", e.what());
    return 1;
  }
  return 0;
}
