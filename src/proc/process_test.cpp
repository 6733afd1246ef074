// The process contract both platforms keep, against real children: this
// test binary started as the child (proc/test_child.h). What only one
// platform has is in process_posix_test.cpp and process_win32_test.cpp.

#include "proc/process.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "proc/lines.h"
#include "proc/test_child.h"

namespace proc {
namespace {

using namespace std::chrono_literals;
using test_child::comparable;
using test_child::kKilled;
using test_child::read_to_end;
using test_child::Watchdog;

struct Output {
  std::string out;
  int status;
};

// Runs the child to its end: its standard output and exit status.
Output run(Options options) {
  options.out = Stdio::kPipe;
  Process child = Process::spawn(options);
  Output result;
  result.out = read_to_end(child.out());
  result.status = child.wait();
  return result;
}

// The entries of the environment the child got, as comparable() gives them.
std::vector<std::string> child_environment(std::optional<Environment> env,
                                           bool supervised = false) {
  Options options;
  options.argv = test_child::argv({"env"});
  options.env = std::move(env);
  options.supervised = supervised;
  const Output result = run(options);
  EXPECT_EQ(result.status, 0);
  return comparable(test_child::split_nul(result.out));
}

// Adds what a block needs for a child to start at all.
void add_essentials(Environment& env) {
  for (const auto& [name, value] : test_child::essential_variables()) env.set(name, value);
}

TEST(Process, ChildGetsExactlyItsEnvironmentBlock) {
  const std::vector<std::string> before = test_child::process_environment();
  Environment env = Environment::current();
  env.set("MORVANE_PROC_TEST", "two\nlines");
  env.set("PATH", "/nowhere");
  env.unset("HOME");
  EXPECT_EQ(child_environment(env), comparable(env.entries()));

  Environment small;
  small.set("ONLY", "this one");
  add_essentials(small);
  std::vector<std::string> expected = comparable(small.entries());
  EXPECT_EQ(child_environment(small), expected);
  EXPECT_NE(std::find(expected.begin(), expected.end(), "ONLY=this one"), expected.end());

  EXPECT_EQ(test_child::process_environment(), before);
}

TEST(Process, ChildInheritsTheProcessEnvironmentWithoutABlock) {
  test_child::set_process_variable("MORVANE_PROC_INHERITED", "yes ü");
  const std::vector<std::string> entries = child_environment(std::nullopt);
  const std::vector<std::string> expected = comparable(test_child::process_environment());
  test_child::unset_process_variable("MORVANE_PROC_INHERITED");
  EXPECT_EQ(entries, expected);
  EXPECT_NE(std::find(entries.begin(), entries.end(), "MORVANE_PROC_INHERITED=yes ü"),
            entries.end());
}

TEST(Process, WaitGivesTheExitStatus) {
  for (const char* code : {"0", "3", "130", "255"}) {
    SCOPED_TRACE(code);
    Options options;
    options.argv = test_child::argv({"exit", code});
    Process child = Process::spawn(options);
    EXPECT_GT(child.pid(), 0);
    EXPECT_EQ(child.wait(), std::stoi(code));
    EXPECT_EQ(child.wait(), std::stoi(code));  // the same again
  }
}

TEST(Process, WritingToAChildThatIsGoneFailsWithoutASignal) {
  for (const std::string& text : {std::string("nobody reads this"), std::string(1 << 16, 'x')}) {
    SCOPED_TRACE(text.size());
    Options options;
    options.argv = test_child::argv({"exit", "0"});
    options.in = Stdio::kPipe;
    Process child = Process::spawn(options);
    ASSERT_EQ(child.wait(), 0);
    try {
      child.in().write(text);
      FAIL() << "no exception";
    } catch (const ProcessError& e) {
      EXPECT_STREQ(e.what(), "cannot write to a child's pipe: Broken pipe");
    }
    EXPECT_FALSE(test_child::broken_pipe_signal_pending());
  }
}

TEST(Process, InputPipeEndsWhenClosed) {
  Options options;
  options.argv = test_child::argv({"wait-input"});
  options.in = Stdio::kPipe;
  Process child = Process::spawn(options);
  child.in().write("some input\n");
  child.in().close();
  EXPECT_EQ(child.wait(), 0);
}

TEST(Process, ErrorStreamIsDrainedWhileOutputIsRead) {
  // About 1 MiB on standard error before anything on standard output: far
  // more than a pipe holds, so a child whose error stream is not read would
  // block before it writes "done".
  constexpr int kLines = 10486;
  Options options;
  options.argv = test_child::argv({"stderr", std::to_string(kLines)});
  options.out = Stdio::kPipe;
  options.err = Stdio::kPipe;
  Process child = Process::spawn(options);
  const long pid = child.pid();
  Watchdog watchdog(60s, [pid] { test_child::kill_process(pid); });
  TailDrain tail(child.err(), 3, 4096);
  LineReader lines(child.out());
  std::string line;
  bool truncated = false;
  ASSERT_TRUE(lines.next(line, truncated));
  EXPECT_EQ(line, "done");
  EXPECT_FALSE(lines.next(line, truncated));
  const auto error_line = [](int n) {
    std::string text = std::to_string(n);
    text.resize(99, 'e');
    return text;
  };
  // The last line has no end.
  EXPECT_EQ(tail.finish(),
            error_line(kLines - 3) + "\n" + error_line(kLines - 2) + "\n" + error_line(kLines - 1));
  EXPECT_EQ(child.wait(), 0);
  EXPECT_FALSE(watchdog.fired());
}

TEST(Process, WaitForGivesUpOnARunningChildAndTerminateEndsIt) {
  for (const bool supervised : {false, true}) {
    SCOPED_TRACE(supervised ? "supervised" : "plain");
    Options options;
    options.argv = test_child::argv({"wait-input"});  // ends only when its input is closed
    options.in = Stdio::kPipe;
    options.supervised = supervised;
    Process child = Process::spawn(options);
    EXPECT_EQ(child.wait_for(20ms), std::nullopt);
    EXPECT_EQ(child.wait_for(0ms), std::nullopt);
    child.terminate();
    EXPECT_EQ(child.wait_for(60s), kKilled);
    const std::vector<long> listed = supervised_children();
    EXPECT_EQ(std::find(listed.begin(), listed.end(), child.pid()), listed.end());
    EXPECT_TRUE(listed.empty());
    child.terminate();  // waited for: nothing left to end
    EXPECT_EQ(child.wait(), kKilled);
  }
  Options options;
  options.argv = test_child::argv({"exit", "3"});
  Process child = Process::spawn(options);
  EXPECT_EQ(child.wait_for(60s), 3);
  EXPECT_EQ(child.wait_for(0ms), 3);
  EXPECT_EQ(child.wait(), 3);
}

// Entries start their engines at the same moment, each with a snapshot of
// this process's environment and its own variables on top: every child gets
// exactly its own block, whatever the other threads start meanwhile; plain
// and supervised children in turn.
TEST(Process, ChildrenStartedFromManyThreadsAtOnceGetTheirOwnEnvironments) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 16;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
        try {
          Environment env = Environment::current();
          env.set("MORVANE_PROC_RUN", fmt::format("thread {} round {}", t, round));
          env.set("RESTIC_PASSWORD", std::string(200 + t, static_cast<char>('a' + t)));
          Options options;
          options.argv = test_child::argv({"env"});
          options.env = env;
          options.supervised = round % 2 == 1;
          const Output result = run(options);
          if (result.status != 0) {
            failures[t] = fmt::format("round {}: exit status {}", round, result.status);
          } else if (comparable(test_child::split_nul(result.out)) != comparable(env.entries())) {
            failures[t] = fmt::format("round {}: the child got another environment", round);
          }
        } catch (const std::exception& e) {
          failures[t] = fmt::format("round {}: {}", round, e.what());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_TRUE(supervised_children().empty());
}

TEST(Process, DetachedChildRunsOnWithoutBeingWaitedFor) {
  // Let go here: its pipes close, and it runs on.
  Options options;
  options.argv = test_child::argv({"hang"});
  options.out = Stdio::kPipe;
  long pid = -1;
  {
    Process child = Process::spawn(options);
    pid = child.pid();
    child.detach();
    EXPECT_FALSE(child.out().is_open());
  }
  EXPECT_TRUE(test_child::running(pid)) << "no longer running";
  EXPECT_TRUE(test_child::end_detached(pid));

  // Let go by a process that then ends: it outlives that process.
  Options via;
  via.argv = test_child::argv({"detach"});
  via.out = Stdio::kPipe;
  Process parent = Process::spawn(via);
  LineReader lines(parent.out());
  std::string line;
  bool truncated = false;
  ASSERT_TRUE(lines.next(line, truncated));
  EXPECT_EQ(parent.wait(), 0);
  const test_child::HeldProcess grandchild(std::stol(line));
  EXPECT_TRUE(grandchild.running());
  grandchild.kill();

  Options supervised_options;
  supervised_options.argv = test_child::argv({"hang"});
  supervised_options.supervised = true;
  Process supervised = Process::spawn(supervised_options);
  EXPECT_THROW(supervised.detach(), std::logic_error);
  supervised.terminate();
  EXPECT_EQ(supervised.wait(), kKilled);
}

// The program ended, or killed outright: its supervised child goes with it.
TEST(SupervisedChild, DiesWhenThePartyThatStartedItEnds) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "ended");
    Options options;
    options.argv = test_child::argv({"supervise"});
    options.in = Stdio::kPipe;
    options.out = Stdio::kPipe;
    Process parent = Process::spawn(options);
    LineReader lines(parent.out());
    std::string line;
    bool truncated = false;
    ASSERT_TRUE(lines.next(line, truncated)) << "the program did not start its child";
    const test_child::HeldProcess grandchild(std::stol(line));
    EXPECT_TRUE(grandchild.running());
    if (killed) {
      parent.terminate();
    } else {
      parent.in().write("go\n");
    }
    EXPECT_EQ(parent.wait(), killed ? kKilled : 0);
    // Nothing but its supervision ends the grandchild.
    EXPECT_TRUE(grandchild.ends_within(60s));
    grandchild.kill();
  }
}

// A pipe of this process that children could inherit, as other code may
// open one: once this process closes its write end the pipe is broken, as no
// child holds a copy.
TEST(Process, ChildInheritsNothingButItsStandardStreams) {
  for (const bool supervised : {false, true}) {
    SCOPED_TRACE(supervised ? "supervised" : "not supervised");
    test_child::InheritablePipe pipe;
    Options options;
    options.argv = test_child::argv({"wait-input"});
    options.in = Stdio::kPipe;
    options.out = Stdio::kPipe;
    options.err = Stdio::kPipe;
    options.supervised = supervised;
    Process child = Process::spawn(options);
    pipe.close_write_end();
    EXPECT_TRUE(pipe.broken()) << "the child holds this process's inheritable pipe";
    child.in().close();
    EXPECT_EQ(child.wait(), 0);
  }
}

// A child started by one thread while another thread's pipe is open must not
// inherit that pipe: the other thread would then see its end of stream only
// when this child ends. Each thread keeps its holders (children that run
// until the test ends) and reads short children to their end, so a leak into
// any holder blocks a reader until the watchdog ends the holders.
TEST(Process, ConcurrentSpawnsLeakNoPipeIntoOtherChildren) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::mutex pids_mutex;
  std::vector<long> holder_pids;
  Watchdog watchdog(60s, [&] {
    std::lock_guard lock(pids_mutex);
    for (long pid : holder_pids) test_child::kill_process(pid);
  });
  std::vector<std::vector<Process>> holders(kThreads);
  std::vector<std::string> outputs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Options holder;
      holder.argv = test_child::argv({"wait-input"});
      holder.in = Stdio::kPipe;
      holder.out = Stdio::kNull;
      Options reader;
      reader.argv = test_child::argv({"write", "x"});
      reader.out = Stdio::kPipe;
      for (int round = 0; round < kRounds && !watchdog.fired(); ++round) {
        holders[t].push_back(Process::spawn(holder));
        {
          std::lock_guard lock(pids_mutex);
          holder_pids.push_back(holders[t].back().pid());
        }
        Process child = Process::spawn(reader);
        outputs[t] += read_to_end(child.out());
        (void)child.wait();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(watchdog.fired());
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(outputs[t], std::string(kRounds, 'x'));
    for (Process& holder : holders[t]) holder.in().close();
    for (Process& holder : holders[t]) {
      const int status = holder.wait();
      if (watchdog.fired()) {
        EXPECT_EQ(status, kKilled);
      } else {
        EXPECT_EQ(status, 0);
      }
    }
  }
}

}  // namespace
}  // namespace proc
