// Process creation on POSIX alone: signals, descriptors, process groups and
// the death signal of supervised children. The contract both platforms keep
// is in process_test.cpp.

#include "proc/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "proc/test_child.h"
#include "tests/support/support.h"

namespace proc {
namespace {

using namespace std::chrono_literals;
using test_child::process_environment;
using test_child::read_to_end;
using test_child::Watchdog;
using testsupport::alive;
using testsupport::live_members;
using testsupport::proc_stat;

std::function<void()> kill_child(long pid) {
  return [pid] { ::kill(static_cast<pid_t>(pid), SIGKILL); };
}

// Polls `done` every 10 ms until it holds, for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool is_supervised(long pid) {
  const std::vector<long> children = supervised_children();
  return std::find(children.begin(), children.end(), pid) != children.end();
}

// Runs `body` in a process of its own and gives what it returns: "" when its
// checks held, else what failed. For interrupt_supervised() and
// kill_supervised(), whose refusal of new supervised children lasts as long as
// the process. Killed after 60 s (its supervised children die with it).
std::string in_own_process(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    try {
      result = body();
    } catch (const std::exception& e) {
      result = std::string("exception: ") + e.what();
    }
    Pipe(fds[1]).write(result);
    ::_exit(0);
  }
  ::close(fds[1]);
  Pipe report(fds[0]);
  if (pid == -1) return "fork failed";
  Watchdog watchdog(60s, kill_child(pid));
  std::string result = read_to_end(report);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (watchdog.fired()) result += "\n(killed after 60 s)";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += "\n(ended abnormally)";
  return result;
}

// Runs the child to its end and gives its standard output.
std::string output_of(Options options) {
  options.out = Stdio::kPipe;
  Process child = Process::spawn(options);
  std::string text = read_to_end(child.out());
  EXPECT_EQ(child.wait(), 0);
  return text;
}

TEST(Environment, SetReplacesAndUnsetRemovesByExactName) {
  Environment env;
  env.set("A", "1");
  env.set("AB", "x=y");
  env.set("B", "");
  env.set("A", "2");
  EXPECT_EQ(env.entries(), (std::vector<std::string>{"A=2", "AB=x=y", "B="}));
  EXPECT_EQ(env.get("A"), "2");
  EXPECT_EQ(env.get("AB"), "x=y");
  EXPECT_EQ(env.get("B"), "");
  EXPECT_EQ(env.get("a"), std::nullopt);
  EXPECT_EQ(env.get("ABC"), std::nullopt);
  env.unset("A");
  env.unset("MISSING");
  EXPECT_EQ(env.entries(), (std::vector<std::string>{"AB=x=y", "B="}));

  try {
    env.set("BAD=NAME", "secret");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "environment variable name \"BAD=NAME\" is not valid");
  }
  EXPECT_THROW(env.set("", "v"), std::invalid_argument);
  EXPECT_THROW(env.set("V", std::string_view("a\0b", 3)), std::invalid_argument);
}

TEST(Environment, CurrentIsASnapshotOfTheProcessEnvironment) {
  EXPECT_EQ(Environment::current().entries(), process_environment());
}

TEST(Process, ReportsAProgramThatCannotStart) {
  const std::string not_executable = ::testing::TempDir() + "morvane-proc-not-executable";
  {
    FILE* file = std::fopen(not_executable.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("#!/bin/sh\n", file);
    std::fclose(file);
    ASSERT_EQ(::chmod(not_executable.c_str(), 0644), 0);
  }
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  const Case cases[] = {
      {{"./morvane-no-such-program", "secret-argument"},
       "cannot start \"./morvane-no-such-program\": No such file or directory"},
      {{"morvane-no-such-program", "secret-argument"},
       "cannot start \"morvane-no-such-program\": No such file or directory"},
      {{not_executable}, "cannot start \"" + not_executable + "\": Permission denied"},
      {{}, "cannot start a process: no program given"},
      {{"/bin/echo", std::string("a\0b", 3)},
       "cannot start \"/bin/echo\": an argument holds a NUL byte"},
  };
  for (const bool supervised : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.message + (supervised ? " (supervised)" : ""));
      Options options;
      options.argv = c.argv;
      options.out = Stdio::kPipe;
      options.supervised = supervised;
      try {
        Process child = Process::spawn(options);
        ADD_FAILURE() << "started, pid " << child.pid();
      } catch (const ProcessError& e) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
  EXPECT_EQ(supervised_children(), std::vector<long>{});
  std::remove(not_executable.c_str());
}

// The exit statuses: process_test.cpp.
TEST(Process, WaitGivesMinusTheSignalThatEndedTheChild) {
  struct Case {
    const char* script;
    int status;
  };
  const Case cases[] = {
      {"kill -TERM $$", -SIGTERM},
      {"kill -KILL $$", -SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Options options;
    options.argv = {"/bin/sh", "-c", c.script};
    Process child = Process::spawn(options);
    EXPECT_GT(child.pid(), 0);
    EXPECT_EQ(child.wait(), c.status);
    EXPECT_EQ(child.wait(), c.status);
  }
}

TEST(Process, ChildStartsWithDefaultSignalHandling) {
  sigset_t term, previous_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &previous_mask), 0);
  struct sigaction ignore {
  }, previous_int{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGINT, &ignore, &previous_int), 0);

  std::vector<int> statuses;
  for (const bool supervised : {false, true}) {
    Options options;
    options.supervised = supervised;
    options.argv = {"/bin/sh", "-c", "kill -TERM $$; exit 7"};
    statuses.push_back(Process::spawn(options).wait());
    options.argv = {"/bin/sh", "-c", "kill -INT $$; exit 7"};
    statuses.push_back(Process::spawn(options).wait());
  }

  sigaction(SIGINT, &previous_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  EXPECT_EQ(statuses, (std::vector<int>{-SIGTERM, -SIGINT, -SIGTERM, -SIGINT}));
}

// Descriptors this process opened without close-on-exec, at a low and a high
// number, stay here; so does the descriptor that reports a failed start.
TEST(Process, ChildHasOnlyItsStandardStreams) {
  const int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 0);
  const int high = ::dup2(low, 200);
  ASSERT_EQ(high, 200);
  for (const bool supervised : {false, true}) {
    SCOPED_TRACE(supervised ? "supervised" : "not supervised");
    Options options;
    options.argv = {"sleep", "30"};
    options.out = Stdio::kPipe;
    options.supervised = supervised;
    Process child = Process::spawn(options);
    const std::string fd_dir = "/proc/" + std::to_string(child.pid()) + "/fd";
    std::set<std::string> open;
    // sleep may hold a file for a moment while it starts; a leaked one stays.
    EXPECT_TRUE(eventually(
        [&] {
          open.clear();
          for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
            open.insert(entry.path().filename().string());
          }
          return open == std::set<std::string>{"0", "1", "2"};
        },
        2s))
        << ::testing::PrintToString(open);
    ::kill(static_cast<pid_t>(child.pid()), SIGKILL);
    EXPECT_EQ(child.wait(), -SIGKILL);
  }
  ::close(low);
  ::close(high);
}

TEST(Process, StreamsGoWhereTheOptionsSay) {
  Options options;
  options.argv = {"/bin/sh", "-c", "cat; echo to-err >&2"};
  options.in = Stdio::kPipe;
  options.out = Stdio::kPipe;
  options.err = Stdio::kNull;
  Process child = Process::spawn(options);
  Watchdog watchdog(60s, kill_child(child.pid()));
  child.in().write("to-in\n");
  child.in().close();
  EXPECT_EQ(read_to_end(child.out()), "to-in\n");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_THROW((void)child.err(), std::logic_error);

  // Standard input is the null device by default.
  options = Options{};
  options.argv = {"cat"};
  EXPECT_EQ(output_of(options), "");
}

// Started with standard input and output closed, this process gets 0 and 1
// for its next pipe; the child's streams must still go where asked.
TEST(Process, PipesWorkWhenThisProcessHasNoStandardStreams) {
  const int saved_in = ::dup(STDIN_FILENO);
  const int saved_out = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_out, 0);
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  std::string error_output;
  try {
    Options options;
    options.argv = {"/bin/sh", "-c", "echo to-err >&2"};
    options.out = Stdio::kNull;
    options.err = Stdio::kPipe;
    Process child = Process::spawn(options);
    error_output = read_to_end(child.err());
  } catch (const std::exception& e) {
    error_output = e.what();
  }
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  ::close(saved_in);
  ::close(saved_out);
  EXPECT_EQ(error_output, "to-err\n");
}

TEST(Process, DestructorClosesThePipesAndReapsTheChild) {
  std::atomic<long> pid{-1};
  Watchdog watchdog(60s, [&] { ::kill(static_cast<pid_t>(pid.load()), SIGKILL); });
  {
    Options options;
    options.argv = {"cat"};  // ends only when its input is closed
    options.in = Stdio::kPipe;
    options.out = Stdio::kPipe;
    Process first = Process::spawn(options);
    pid = first.pid();
    Process moved = std::move(first);
    EXPECT_EQ(moved.pid(), pid.load());
  }
  EXPECT_FALSE(watchdog.fired());
  errno = 0;
  EXPECT_EQ(::waitpid(static_cast<pid_t>(pid.load()), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, LoneCarriageReturnIsHandedOutAtOnce) {
  Options options;
  // Writes the rest only once its input ends, which is after the test got "a".
  options.argv = {"/bin/sh", "-c", "printf 'a\\r'; read line; printf '\\nb\\n'"};
  options.in = Stdio::kPipe;
  options.out = Stdio::kPipe;
  Process child = Process::spawn(options);
  Watchdog watchdog(60s, kill_child(child.pid()));
  LineReader lines(child.out());
  std::string line;
  bool truncated = true;
  ASSERT_TRUE(lines.next(line, truncated));
  EXPECT_EQ(line, "a");
  EXPECT_FALSE(truncated);
  EXPECT_FALSE(watchdog.fired());
  child.in().close();
  ASSERT_TRUE(lines.next(line, truncated));
  EXPECT_EQ(line, "b");
  EXPECT_FALSE(lines.next(line, truncated));
  EXPECT_EQ(child.wait(), 0);
}

TEST(SupervisedChild, LeadsItsOwnGroupAndIsListedUntilWaitedFor) {
  Options options;
  options.argv = {"sleep", "30"};
  Process plain = Process::spawn(options);
  EXPECT_EQ(::getpgid(static_cast<pid_t>(plain.pid())), ::getpgrp());
  EXPECT_FALSE(is_supervised(plain.pid()));
  ::kill(static_cast<pid_t>(plain.pid()), SIGKILL);
  EXPECT_EQ(plain.wait(), -SIGKILL);

  options.argv = {"/bin/sh", "-c", "sleep 30 | sleep 30"};
  options.supervised = true;
  Process child = Process::spawn(options);
  const long group = child.pid();
  Watchdog watchdog(60s, [group] { ::kill(static_cast<pid_t>(-group), SIGKILL); });
  EXPECT_EQ(::getpgid(static_cast<pid_t>(child.pid())), child.pid());
  EXPECT_NE(::getpgrp(), child.pid());
  EXPECT_TRUE(eventually([&] { return live_members(group).size() == 3; }))
      << "the shell's children are not in its group";
  EXPECT_TRUE(is_supervised(child.pid()));
  ::kill(static_cast<pid_t>(-group), SIGKILL);
  EXPECT_EQ(child.wait(), -SIGKILL);
  EXPECT_FALSE(is_supervised(group));
  EXPECT_TRUE(eventually([&] { return live_members(group).empty(); }));
}

TEST(SupervisedChild, InterruptAndKillReachTheWholeGroupAndEndNewStartsUntilResumed) {
  EXPECT_EQ(in_own_process([] {
              std::string failures;
              auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures += what + "\n";
              };
              Options follows;
              follows.argv = {"/bin/sh", "-c", "sleep 30 | sleep 30"};
              follows.supervised = true;
              Options ignores = follows;
              ignores.argv = {"/bin/sh", "-c", "trap '' INT; sleep 30 | sleep 30"};
              Process a = Process::spawn(follows);
              Process b = Process::spawn(ignores);
              check(eventually([&] {
                      return live_members(a.pid()).size() == 3 && live_members(b.pid()).size() == 3;
                    }),
                    "the groups never had their three processes");

              check(interrupt_supervised() == 2, "interrupt did not signal two groups");
              const int a_status = a.wait();
              check(a_status == -SIGINT, "interrupted shell: status " + std::to_string(a_status));
              check(eventually([&] { return live_members(a.pid()).empty(); }),
                    "the interrupted shell's children live on");
              // The signal was generated for b's group before interrupt returned.
              check(live_members(b.pid()).size() == 3, "an ignored interrupt ended a process");
              try {
                Options late = follows;
                late.argv = {"/bin/sh", "-c", "exit 0"};
                Process child = Process::spawn(late);
                check(false, "a supervised child started after the interrupt");
              } catch (const ProcessError& e) {
                check(std::string(e.what()) == "cannot start \"/bin/sh\": the program is ending",
                      e.what());
              }
              Options plain;
              plain.argv = {"true"};
              check(Process::spawn(plain).wait() == 0, "a plain child did not run");

              check(kill_supervised() == 1, "kill did not signal one group");
              const int b_status = b.wait();
              check(b_status == -SIGKILL, "killed shell: status " + std::to_string(b_status));
              check(eventually([&] { return live_members(b.pid()).empty(); }),
                    "the killed shell's children live on");
              check(supervised_children().empty(), "children still listed after their wait");

              // Resumed, supervised children start again, reached as before.
              resume_supervised();
              Process again = Process::spawn(follows);
              check(is_supervised(again.pid()), "a child started after the resume is not listed");
              check(interrupt_supervised() == 1, "interrupt after the resume did not signal");
              check(again.wait() == -SIGINT, "the child started after the resume ran on");
              return failures;
            }),
            "");
}

// Starts from many threads while another thread kills the supervised
// children: each start either comes first and its child is killed, or comes
// after and is refused; no child runs on unreached.
TEST(SupervisedChild, StartsRacingAKillAreReachedOrRefused) {
  EXPECT_EQ(in_own_process([] {
              constexpr int kThreads = 8;
              constexpr int kRounds = 30;
              std::atomic<int> started{0};
              std::vector<std::vector<Process>> children(kThreads);
              std::vector<std::string> failures(kThreads);
              std::vector<std::thread> threads;
              for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                  Options options;
                  options.argv = {"sleep", "30"};
                  options.supervised = true;
                  for (int round = 0; round < kRounds; ++round) {
                    try {
                      children[t].push_back(Process::spawn(options));
                      ++started;
                    } catch (const ProcessError& e) {
                      if (std::string(e.what()) != "cannot start \"sleep\": the program is ending")
                        failures[t] = e.what();
                      break;
                    }
                  }
                });
              }
              while (started < kThreads) std::this_thread::yield();
              (void)kill_supervised();
              for (std::thread& thread : threads) thread.join();
              std::string result;
              for (int t = 0; t < kThreads; ++t) {
                if (!failures[t].empty()) result += failures[t] + "\n";
                for (Process& child : children[t]) {
                  const std::optional<int> status = child.wait_for(10s);
                  if (status != -SIGKILL) {
                    result += fmt::format("process {} was not killed\n", child.pid());
                    child.terminate();
                  }
                }
              }
              if (!supervised_children().empty()) result += "children still listed\n";
              return result;
            }),
            "");
}

}  // namespace
}  // namespace proc
