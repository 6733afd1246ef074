// Process creation on Windows, against real children: this test binary starts
// itself as the child ("--proc-child MODE ..." as its first arguments), which
// reports what it received on its standard output and exits.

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
#include "proc/windows_command_line.h"

namespace proc {
namespace {

std::u16string utf16(std::wstring_view text) {
  return {text.begin(), text.end()};
}

std::string utf8(std::wstring_view text) {
  return windows::utf8_from_utf16(utf16(text));
}

void write_out(std::string_view text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

// The child's side. Modes:
//   args ...       writes each following argument as the C runtime gave it
//                  and as CommandLineToArgvW splits the command line, each
//                  ended by NUL, the two lists apart by a line "--"
//   env            writes its environment block, entries ended by NUL
//   exit N         exits with N
//   stderr N       writes N lines of 100 bytes on standard error, then "done"
//                  on standard output
//   wait-input     reads standard input to its end, then exits with 0
//   hang           never ends by itself
//   supervise      starts a supervised hang child, writes its process
//                  id, and exits without waiting for it once a line comes in
//   detach         starts a hang child in a new console, lets it go, writes
//                  its process id and exits
//   break          as wait-input, but first takes CTRL_BREAK_EVENT, writing
//                  "break" on standard output for each, and writes "ready"
[[noreturn]] void child(int argc, wchar_t** argv) {
  std::wstring mode = argc > 2 ? argv[2] : L"";
  if (mode == L"args") {
    std::string out;
    for (int i = 3; i < argc; ++i) out.append(utf8(argv[i])).append(1, '\0');
    out.append("--\n");
    int count = 0;
    wchar_t** split = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    for (int i = 3; i < count; ++i) out.append(utf8(split[i])).append(1, '\0');
    ::LocalFree(split);
    write_out(out);
    ::ExitProcess(0);
  }
  if (mode == L"env") {
    wchar_t* block = ::GetEnvironmentStringsW();
    std::string out;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      out.append(utf8(entry)).append(1, '\0');
    }
    ::FreeEnvironmentStringsW(block);
    write_out(out);
    ::ExitProcess(0);
  }
  if (mode == L"exit" && argc > 3)
    ::ExitProcess(static_cast<UINT>(std::wcstoul(argv[3], nullptr, 10)));
  if (mode == L"stderr" && argc > 3) {
    const unsigned long lines = std::wcstoul(argv[3], nullptr, 10);
    for (unsigned long i = 0; i < lines; ++i) {
      std::string line = std::to_string(i);
      line.resize(99, 'e');
      line.push_back('\n');
      DWORD written = 0;
      ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()),
                  &written, nullptr);
    }
    write_out("done\n");
    ::ExitProcess(0);
  }
  if (mode == L"hang") {
    ::Sleep(INFINITE);
  }
  if (mode == L"supervise") {
    Options options;
    options.argv = {utf8(argv[0]), "--proc-child", "hang"};
    options.supervised = true;
    Process grandchild = Process::spawn(options);
    write_out(std::to_string(grandchild.pid()) + "\n");
    char buffer[16];
    DWORD count = 0;
    (void)::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, nullptr);
    ::ExitProcess(0);  // without waiting for it: the job has to end it
  }
  if (mode == L"detach") {
    Options options;
    options.argv = {utf8(argv[0]), "--proc-child", "hang"};
    options.windows_creation_flags = CREATE_NEW_CONSOLE;
    long pid = 0;
    {
      Process grandchild = Process::spawn(options);
      pid = grandchild.pid();
      grandchild.detach();
    }  // not waited for here
    write_out(std::to_string(pid) + "\n");
    ::ExitProcess(0);
  }
  if (mode == L"break") {
    ::SetConsoleCtrlHandler(
        [](DWORD event) -> BOOL {
          if (event != CTRL_BREAK_EVENT) return FALSE;
          write_out("break\n");
          return TRUE;
        },
        TRUE);
    write_out("ready\n");
    mode = L"wait-input";
  }
  if (mode == L"wait-input") {
    char buffer[256];
    DWORD count = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, nullptr) &&
           count > 0) {
    }
    ::ExitProcess(0);
  }
  ::ExitProcess(99);
}

// Runs before main: in the child, the test framework never starts.
const bool kIsChild = [] {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv != nullptr && argc > 1 && std::wstring_view(argv[1]) == L"--proc-child") {
    child(argc, argv);
  }
  ::LocalFree(argv);
  return false;
}();

std::string self() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return utf8(path);
    }
    path.resize(path.size() * 2);
  }
}

std::vector<std::string> child_argv(std::vector<std::string> rest) {
  std::vector<std::string> argv{self(), "--proc-child"};
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

std::string read_all(Pipe& pipe) {
  std::string out;
  char buffer[4096];
  while (std::size_t count = pipe.read(buffer, sizeof buffer)) out.append(buffer, count);
  return out;
}

std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    parts.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

// What a child in the given mode writes on its standard output, and its exit
// status.
struct Output {
  std::string out;
  int status;
};

Output run(const Options& options) {
  Process child = Process::spawn(options);
  Output result;
  result.out = read_all(child.out());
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
  const Output result = run(options);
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
  const Output result = run(options);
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

// Entries start their engines at the same moment, each with a snapshot of
// this process's environment and its own variables on top: every child gets
// exactly its own block, whatever the other threads start meanwhile.
TEST(WindowsProcess, ChildrenStartedFromManyThreadsAtOnceGetTheirOwnEnvironments) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  const auto without_wines_own = [](std::vector<std::string> entries) {
    std::erase_if(entries, [](const std::string& entry) {
      return entry.starts_with("WINE") || entry.starts_with("SystemDrive=");
    });
    std::sort(entries.begin(), entries.end());
    return entries;
  };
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
          options.argv = child_argv({"env"});
          options.env = env;
          options.out = Stdio::kPipe;
          options.supervised = true;
          const Output result = run(options);
          if (result.status != 0) {
            failures[t] = fmt::format("round {}: exit status {}", round, result.status);
          } else if (without_wines_own(split_nul(result.out)) != without_wines_own(env.entries())) {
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

TEST(WindowsProcess, WithoutAnEnvironmentTheChildInheritsThisProcesss) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"MORVANE_PROC_INHERITED", L"yes ü"));
  EXPECT_EQ(Environment::current().get("morvane_proc_inherited"), "yes ü");
  Options options;
  options.argv = child_argv({"env"});
  options.out = Stdio::kPipe;
  const Output result = run(options);
  ::SetEnvironmentVariableW(L"MORVANE_PROC_INHERITED", nullptr);
  const std::vector<std::string> entries = split_nul(result.out);
  EXPECT_NE(std::find(entries.begin(), entries.end(), "MORVANE_PROC_INHERITED=yes ü"),
            entries.end());
}

TEST(WindowsProcess, ExitStatusIsTheChildsExitCode) {
  for (const char* code : {"0", "3", "130", "255", "4294967287"}) {
    SCOPED_TRACE(code);
    Options options;
    options.argv = child_argv({"exit", code});
    Process child = Process::spawn(options);
    EXPECT_EQ(child.wait(), static_cast<int>(std::stoul(code)));
    EXPECT_EQ(child.wait(), static_cast<int>(std::stoul(code)));  // the same again
  }
}

TEST(WindowsProcess, DrainedStandardErrorNeverBlocksTheOutput) {
  // Far more than a pipe holds: a child whose error stream is not read would
  // block before it writes "done".
  Options options;
  options.argv = child_argv({"stderr", "2000"});
  options.out = Stdio::kPipe;
  options.err = Stdio::kPipe;
  Process child = Process::spawn(options);
  TailDrain tail(child.err(), 2, 4096);
  LineReader lines(child.out());
  std::string line;
  bool truncated = false;
  ASSERT_TRUE(lines.next(line, truncated));
  EXPECT_EQ(line, "done");
  EXPECT_EQ(child.wait(), 0);
  const std::string last = tail.finish();
  EXPECT_EQ(last.substr(0, 5), "1998e");
  EXPECT_NE(last.find("\n1999e"), std::string::npos);
}

TEST(WindowsProcess, ChildInheritsNoHandleButItsStandardStreams) {
  // An inheritable pipe of this process, as other code may open one: once
  // this process closes its write end, the pipe is broken unless the child
  // holds a copy.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inheritable, 0));
  Options options;
  options.argv = child_argv({"wait-input"});
  options.in = Stdio::kPipe;
  options.out = Stdio::kPipe;
  options.err = Stdio::kPipe;
  Process child = Process::spawn(options);
  ::CloseHandle(write_end);
  DWORD available = 0;
  const BOOL open = ::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr);
  const DWORD error = ::GetLastError();
  EXPECT_FALSE(open) << "the child holds this process's inheritable pipe";
  if (!open) {
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  }
  child.in().close();
  EXPECT_EQ(child.wait(), 0);
  ::CloseHandle(read_end);
}

TEST(WindowsProcess, PipeToAChildThatEndedIsBroken) {
  Options options;
  options.argv = child_argv({"exit", "0"});
  options.in = Stdio::kPipe;
  Process child = Process::spawn(options);
  ASSERT_EQ(child.wait(), 0);
  try {
    child.in().write(std::string(1 << 16, 'x'));
    FAIL() << "no error";
  } catch (const ProcessError& e) {
    EXPECT_NE(std::string(e.what()).find("Broken pipe"), std::string::npos) << e.what();
  }
}

TEST(WindowsProcess, InputPipeEndsWhenClosed) {
  Options options;
  options.argv = child_argv({"wait-input"});
  options.in = Stdio::kPipe;
  Process child = Process::spawn(options);
  child.in().write("some input\n");
  child.in().close();
  EXPECT_EQ(child.wait(), 0);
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
    const Output result = run(options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.substr(0, 2), std::string("x\0", 2));
  }
}

TEST(WindowsProcess, BareNameIsSearchedInPath) {
  const std::string path = self();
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
  const std::string path = self();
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
  options.argv = {self(), std::string("bad\xff")};
  EXPECT_THROW((void)Process::spawn(options), ProcessError);
}

TEST(WindowsProcess, SupervisedChildEndsWhenTheProcessThatStartedItEnds) {
  Options options;
  options.argv = child_argv({"supervise"});
  options.in = Stdio::kPipe;
  options.out = Stdio::kPipe;
  Process parent = Process::spawn(options);
  LineReader lines(parent.out());
  std::string line;
  bool truncated = false;
  ASSERT_TRUE(lines.next(line, truncated));
  const auto pid = static_cast<DWORD>(std::stoul(line));
  HANDLE grandchild = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_NE(grandchild, nullptr);
  EXPECT_EQ(::WaitForSingleObject(grandchild, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  parent.in().write("go\n");
  EXPECT_EQ(parent.wait(), 0);
  // Nothing but its job ends the grandchild.
  EXPECT_EQ(::WaitForSingleObject(grandchild, 60'000), static_cast<DWORD>(WAIT_OBJECT_0));
  ::TerminateProcess(grandchild, 1);
  ::CloseHandle(grandchild);
}

// A child let go is neither waited for nor ended: it outlives the object and
// the process that started it (as the installer's batch script must).
TEST(WindowsProcess, DetachedChildOutlivesTheProcessThatStartedIt) {
  Options options;
  options.argv = child_argv({"detach"});
  options.out = Stdio::kPipe;
  Process parent = Process::spawn(options);
  LineReader lines(parent.out());
  std::string line;
  bool truncated = false;
  ASSERT_TRUE(lines.next(line, truncated));
  EXPECT_EQ(parent.wait(), 0);
  const auto pid = static_cast<DWORD>(std::stoul(line));
  HANDLE grandchild = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
  ASSERT_NE(grandchild, nullptr);
  EXPECT_EQ(::WaitForSingleObject(grandchild, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ::TerminateProcess(grandchild, 1);
  ::CloseHandle(grandchild);

  Options supervised_options;
  supervised_options.argv = child_argv({"hang"});
  supervised_options.supervised = true;
  Process supervised = Process::spawn(supervised_options);
  EXPECT_THROW(supervised.detach(), std::logic_error);
  supervised.terminate();
  EXPECT_EQ(supervised.wait(), -9);
}

TEST(WindowsProcess, WaitForGivesUpOnARunningChildAndTerminateEndsIt) {
  using namespace std::chrono_literals;
  for (const bool supervised : {false, true}) {
    SCOPED_TRACE(supervised ? "supervised" : "plain");
    Options options;
    options.argv = child_argv({"wait-input"});
    options.in = Stdio::kPipe;
    options.supervised = supervised;
    Process child = Process::spawn(options);
    EXPECT_EQ(child.wait_for(20ms), std::nullopt);
    EXPECT_EQ(child.wait_for(0ms), std::nullopt);
    child.terminate();
    EXPECT_EQ(child.wait_for(60s), -9);
    EXPECT_TRUE(supervised_children().empty());
    child.terminate();  // waited for: nothing left to end
    EXPECT_EQ(child.wait(), -9);
  }
  Options options;
  options.argv = child_argv({"exit", "3"});
  Process child = Process::spawn(options);
  EXPECT_EQ(child.wait_for(60s), 3);
  EXPECT_EQ(child.wait_for(0ms), 3);
}

// Last: after an interrupt or a kill, no supervised child is started in this
// process again.
TEST(WindowsProcess, SupervisedChildrenAreInterruptedKilledAndThenRefused) {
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
}

}  // namespace
}  // namespace proc
