// Process creation on Windows alone, against real children: this test binary
// started as the child (proc/test_child.h). The contract both platforms keep
// is in process_test.cpp.

#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "proc/lines.h"
#include "proc/process.h"
#include "proc/test_child.h"
#include "proc/windows_command_line.h"

namespace proc {
namespace {

using test_child::split_nul;

std::vector<std::string> child_argv(const std::vector<std::string>& rest) {
  return test_child::argv(rest);
}

// This test program.
std::string this_program() {
  return test_child::argv({}).front();
}

std::string read_pipe(Pipe& pipe) {
  std::string out;
  char buffer[4096];
  while (std::size_t count = pipe.read(buffer, sizeof buffer)) out.append(buffer, count);
  return out;
}

// What a child in the given mode writes on its standard output, and its exit
// status.
struct Ended {
  std::string out;
  int status;
};

Ended run_to_end(const Options& options) {
  Process child = Process::spawn(options);
  Ended result;
  result.out = read_pipe(child.out());
  result.status = child.wait();
  return result;
}

TEST(WindowsProcess, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> arguments{"plain",
                                           "",
                                           "two words",
                                           "tab\there",
                                           "say \"hi\"",
                                           R"(C:\dir\)",
                                           R"(C:\my dir\)",
                                           R"(a\\"b)",
                                           R"(\\server\share)",
                                           "\"",
                                           "Grüße 日本",
                                           "--password-file=x y",
                                           ""};
  Options options;
  options.argv = child_argv({"args"});
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.out = Stdio::kPipe;
  const Ended result = run_to_end(options);
  ASSERT_EQ(result.status, 0);
  const std::size_t apart = result.out.find("--\n");
  ASSERT_NE(apart, std::string::npos) << result.out;
  std::vector<std::string> from_runtime = split_nul(result.out.substr(0, apart));
  std::vector<std::string> from_shell = split_nul(result.out.substr(apart + 3));
  EXPECT_EQ(from_runtime, arguments);
  EXPECT_EQ(from_shell, arguments);
}

TEST(WindowsProcess, ChildGetsExactlyItsOwnSortedEnvironment) {
  Environment env;
  env.set("b_second", "2");
  env.set("A_FIRST", "1");
  env.set("RESTIC_PASSWORD", "pa ss=wörd");
  env.set("SystemRoot", "C:\\windows");
  Options options;
  options.argv = child_argv({"env"});
  options.env = env;
  options.out = Stdio::kPipe;
  const Ended result = run_to_end(options);
  ASSERT_EQ(result.status, 0);
  const std::vector<std::string> expected{"A_FIRST=1", "b_second=2", "RESTIC_PASSWORD=pa ss=wörd",
                                          "SystemRoot=C:\\windows"};
  // Wine adds variables of its own (WINE..., SystemDrive) when a process
  // starts; Windows adds none.
  std::vector<std::string> entries = split_nul(result.out);
  std::erase_if(entries, [](const std::string& entry) {
    return entry.starts_with("WINE") || entry.starts_with("SystemDrive=");
  });
  EXPECT_EQ(entries, expected);
}

// The inherited environment: process_test.cpp.
TEST(WindowsProcess, EnvironmentNamesMatchWithoutRegardToCase) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"MORVANE_PROC_INHERITED", L"yes ü"));
  EXPECT_EQ(Environment::current().get("morvane_proc_inherited"), "yes ü");
  ::SetEnvironmentVariableW(L"MORVANE_PROC_INHERITED", nullptr);
}

// Exit statuses of a byte: process_test.cpp.
TEST(WindowsProcess, ExitStatusIsTheWholeExitCode) {
  for (const char* code : {"4294967287"}) {
    SCOPED_TRACE(code);
    Options options;
    options.argv = child_argv({"exit", code});
    Process child = Process::spawn(options);
    EXPECT_EQ(child.wait(), static_cast<int>(std::stoul(code)));
    EXPECT_EQ(child.wait(), static_cast<int>(std::stoul(code)));  // the same again
  }
}

TEST(WindowsProcess, NewConsoleKeepsPipedStreams) {
  // By the field, and by the flag among further creation flags.
  for (const bool by_flag : {false, true}) {
    SCOPED_TRACE(by_flag ? "flag" : "field");
    Options options;
    options.argv = child_argv({"args", "x"});
    options.out = Stdio::kPipe;
    options.new_console = !by_flag;
    options.windows_creation_flags = by_flag ? CREATE_NEW_CONSOLE | CREATE_DEFAULT_ERROR_MODE : 0;
    const Ended result = run_to_end(options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.substr(0, 2), std::string("x\0", 2));
  }
}

TEST(WindowsProcess, BareNameIsSearchedInPath) {
  const std::string path = this_program();
  const std::string dir = path.substr(0, path.find_last_of("\\/"));
  std::string name = path.substr(dir.size() + 1);
  name = name.substr(0, name.size() - 4);  // without ".exe", which the search adds
  std::wstring old_path(32767, L'\0');
  old_path.resize(::GetEnvironmentVariableW(L"PATH", old_path.data(), 32767));
  const std::u16string wide_dir = windows::utf16_from_utf8(dir, "test");
  ASSERT_TRUE(::SetEnvironmentVariableW(
      L"PATH", (L"C:\\no-such-dir;" + std::wstring(wide_dir.begin(), wide_dir.end())).c_str()));
  Options options;
  options.argv = {name, "--proc-child", "exit", "7"};
  int status = -1;
  EXPECT_NO_THROW(status = Process::spawn(options).wait());
  EXPECT_EQ(status, 7);
  options.argv = {"morvane-no-such-program", "x"};
  EXPECT_THROW((void)Process::spawn(options), ProcessError);
  ::SetEnvironmentVariableW(L"PATH", old_path.c_str());
}

// As the system completes the program of a command line: ".exe" is added to
// a path whose last name has none, absolute or relative.
TEST(WindowsProcess, APathWithoutExtensionStartsItsExe) {
  const std::string path = this_program();
  const std::string dir = path.substr(0, path.find_last_of("\\/"));
  const std::string stem = path.substr(dir.size() + 1, path.size() - dir.size() - 5);
  Options options;
  options.argv = {dir + "\\" + stem, "--proc-child", "exit", "7"};
  int status = -1;
  EXPECT_NO_THROW(status = Process::spawn(options).wait());
  EXPECT_EQ(status, 7);

  // Relative to the working directory, the way the engine is named.
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  options.argv = {".\\" + stem, "--proc-child", "exit", "8"};
  status = -1;
  EXPECT_NO_THROW(status = Process::spawn(options).wait());
  std::filesystem::current_path(saved);
  EXPECT_EQ(status, 8);
}

TEST(WindowsProcess, StartFailuresNameTheProgramNotTheArguments) {
  Options options;
  options.argv = {".\\no-such-program.exe", "secret-argument"};
  try {
    (void)Process::spawn(options);
    FAIL() << "no error";
  } catch (const ProcessError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("no-such-program"), std::string::npos) << message;
    EXPECT_EQ(message.find("secret-argument"), std::string::npos) << message;
  }
  options.argv = {this_program(), std::string("bad\xff")};
  EXPECT_THROW((void)Process::spawn(options), ProcessError);
}

// Last: after an interrupt or a kill, no supervised child is started in this
// process again until the starts are resumed.
TEST(WindowsProcess, SupervisedChildrenAreInterruptedKilledAndThenRefusedUntilResumed) {
  Options options;
  options.argv = child_argv({"break"});
  options.in = Stdio::kPipe;
  options.out = Stdio::kPipe;
  options.supervised = true;
  Process child = Process::spawn(options);
  EXPECT_EQ(supervised_children(), std::vector<long>{child.pid()});
  LineReader lines(child.out());
  std::string line;
  bool truncated = false;
  ASSERT_TRUE(lines.next(line, truncated));
  ASSERT_EQ(line, "ready");
  // Console events reach only children that share a console with this
  // process; where it has none, or where the console cannot send them (Wine
  // 8 started from a script), no group is signalled. A child reached takes
  // the interrupt and runs on.
  const std::size_t interrupted = interrupt_supervised();
  EXPECT_LE(interrupted, 1u);
  if (interrupted == 1) {
    ASSERT_TRUE(lines.next(line, truncated));
    EXPECT_EQ(line, "break");
  } else {
    std::printf("note: no console event could be sent; the interrupt is not checked here\n");
  }
  EXPECT_EQ(kill_supervised(), 1u);
  EXPECT_EQ(child.wait(), -9);
  EXPECT_TRUE(supervised_children().empty());
  EXPECT_THROW((void)Process::spawn(options), ProcessError);

  // Resumed, supervised children start again and are reached as before.
  resume_supervised();
  Process again = Process::spawn(options);
  EXPECT_EQ(supervised_children(), std::vector<long>{again.pid()});
  EXPECT_EQ(kill_supervised(), 1u);
  EXPECT_EQ(again.wait(), -9);
}

}  // namespace
}  // namespace proc
