// The POSIX half of the process tests' child program (proc/test_child.h).

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "proc/test_child.h"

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

}  // namespace proc::test_child
