// The POSIX half of the process tests' child program (proc/test_child.h).

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "proc/process.h"
#include "proc/test_child.h"
#include "tests/support/support.h"

extern char** environ;

namespace proc::test_child {
namespace {

void write_to(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written <= 0) ::_exit(98);
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The child's side: the modes of proc/test_child.h.
[[noreturn]] void child(const std::vector<std::string>& args) {
  const std::string mode = args.size() > 2 ? args[2] : "";
  if (mode == "env") {
    std::string out;
    for (char** entry = environ; *entry != nullptr; ++entry) out.append(*entry).append(1, '\0');
    write_to(STDOUT_FILENO, out);
    ::_exit(0);
  }
  if (mode == "exit" && args.size() > 3) ::_exit(std::stoi(args[3]));
  if (mode == "stderr" && args.size() > 3) {
    const unsigned long lines = std::stoul(args[3]);
    std::string text;
    for (unsigned long i = 0; i < lines; ++i) {
      std::string line = std::to_string(i);
      line.resize(99, 'e');
      if (i + 1 < lines) line.push_back('\n');
      text += line;
    }
    write_to(STDERR_FILENO, text);
    write_to(STDOUT_FILENO, "done\n");
    ::_exit(0);
  }
  if (mode == "wait-input") {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    ::_exit(0);
  }
  if (mode == "write" && args.size() > 3) {
    write_to(STDOUT_FILENO, args[3]);
    ::_exit(0);
  }
  if (mode == "hang") {
    for (;;) ::pause();
  }
  if (mode == "supervise") {
    Options options;
    options.argv = argv({"hang"});
    options.supervised = true;
    Process grandchild = Process::spawn(options);
    write_to(STDOUT_FILENO, std::to_string(grandchild.pid()) + "\n");
    char buffer[16];
    (void)!::read(STDIN_FILENO, buffer, sizeof buffer);
    ::_exit(0);  // without waiting for it: its death signal has to end it
  }
  if (mode == "detach") {
    Options options;
    options.argv = argv({"hang"});
    long pid = 0;
    {
      Process grandchild = Process::spawn(options);
      pid = grandchild.pid();
      grandchild.detach();
    }  // not waited for here
    write_to(STDOUT_FILENO, std::to_string(pid) + "\n");
    ::_exit(0);
  }
  ::_exit(99);
}

// Runs before main: in the child, the test framework never starts.
const bool kIsChild = [] {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(cmdline), {}};
  const std::vector<std::string> args = split_nul(text);
  if (args.size() > 1 && args[1] == "--proc-child") child(args);
  return false;
}();

}  // namespace

std::vector<std::string> argv(const std::vector<std::string>& mode_and_arguments) {
  std::vector<std::string> argv{std::filesystem::read_symlink("/proc/self/exe").string(),
                                "--proc-child"};
  argv.insert(argv.end(), mode_and_arguments.begin(), mode_and_arguments.end());
  return argv;
}

std::vector<std::string> comparable(std::vector<std::string> entries) {
  return entries;
}

std::vector<std::string> process_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

void set_process_variable(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_process_variable(const std::string& name) {
  ::unsetenv(name.c_str());
}

std::vector<std::pair<std::string, std::string>> essential_variables() {
  return {};
}

bool broken_pipe_signal_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) != 0;
}

void kill_process(long pid) {
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

InheritablePipe::InheritablePipe() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");  // no O_CLOEXEC
  read_end_ = fds[0];
  write_end_ = fds[1];
}

InheritablePipe::~InheritablePipe() {
  close_write_end();
  ::close(static_cast<int>(read_end_));
}

void InheritablePipe::close_write_end() {
  if (write_end_ >= 0) ::close(static_cast<int>(write_end_));
  write_end_ = -1;
}

bool InheritablePipe::broken() const {
  pollfd read_end{static_cast<int>(read_end_), POLLIN, 0};
  return ::poll(&read_end, 1, 0) == 1 && (read_end.revents & POLLHUP) != 0;
}

bool running(long pid) {
  return testsupport::alive(pid);
}

HeldProcess::HeldProcess(long pid)
    : handle_(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)) {
  if (handle_ < 0) throw std::runtime_error("pidfd_open failed for process " + std::to_string(pid));
}

HeldProcess::~HeldProcess() {
  ::close(static_cast<int>(handle_));
}

bool HeldProcess::running() const {
  return !ends_within(std::chrono::milliseconds(0));
}

bool HeldProcess::ends_within(std::chrono::milliseconds limit) const {
  // Readable once the process has ended, reaped or not.
  pollfd process{static_cast<int>(handle_), POLLIN, 0};
  return ::poll(&process, 1, static_cast<int>(limit.count())) == 1;
}

void HeldProcess::kill() const {
  (void)::syscall(SYS_pidfd_send_signal, static_cast<int>(handle_), SIGKILL, nullptr, 0);
}

bool end_detached(long pid) {
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  int status = 0;
  return ::waitpid(static_cast<pid_t>(pid), &status, 0) == static_cast<pid_t>(pid);
}

}  // namespace proc::test_child
