#include "proc/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace proc {

namespace {

std::string reason(int error) {
  return std::generic_category().message(error);
}

// One descriptor of this process, closed on destruction.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ != -1) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor that landed on 0, 1 or 2 (this process runs with a
// standard stream closed) above them, so that the child's dup2 calls onto
// 0..2 never overwrite one another's source. Returns the errno or 0.
int keep_above_standard_streams(Descriptor& fd) {
  if (fd.get() > 2) return 0;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved == -1) return errno;
  fd.reset(moved);
  return 0;
}

// A pipe whose both ends are closed on exec, created atomically so that a
// child started by another thread at the same moment never inherits them.
// Returns the errno or 0.
int make_pipe(Descriptor& read_end, Descriptor& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (int error = keep_above_standard_streams(read_end)) return error;
  return keep_above_standard_streams(write_end);
}

class FileActions {
 public:
  FileActions() : error_(posix_spawn_file_actions_init(&actions_)) {}
  ~FileActions() {
    if (error_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  [[nodiscard]] int init_error() const { return error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int error_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() : error_(posix_spawnattr_init(&attributes_)) {}
  ~SpawnAttributes() {
    if (error_ == 0) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  [[nodiscard]] int init_error() const { return error_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  int error_;
};

// The child starts with no signal blocked and every signal at its default
// action, whatever this process blocks (stop signals are blocked in all
// threads) or ignores.
int reset_signals(SpawnAttributes& attributes) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int error = posix_spawnattr_setsigmask(attributes.get(), &none)) return error;
  if (int error = posix_spawnattr_setsigdefault(attributes.get(), &all)) return error;
  return posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

std::vector<char*> null_terminated(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Blocks SIGPIPE in the calling thread while it lives, so that a write to a
// pipe whose reader is gone fails with EPIPE instead of ending the process.
// A SIGPIPE raised meanwhile is taken off this thread before unblocking.
class SigpipeSuppressed {
 public:
  SigpipeSuppressed() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
  }
  ~SigpipeSuppressed() {
    if (raised_ && !was_pending_) {
      timespec no_wait{};
      while (sigtimedwait(&sigpipe_, nullptr, &no_wait) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeSuppressed(const SigpipeSuppressed&) = delete;
  SigpipeSuppressed& operator=(const SigpipeSuppressed&) = delete;

  void raised() { raised_ = true; }

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

bool Environment::same_name(std::string_view a, std::string_view b) {
  return a == b;
}

Environment Environment::current() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment.entries_.emplace_back(*entry);
  }
  return environment;
}

std::size_t Pipe::read(char* buffer, std::size_t size) {
  if (!is_open()) throw std::logic_error("read from a closed pipe");
  for (;;) {
    ssize_t count = ::read(static_cast<int>(handle_), buffer, size);
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) {
      throw ProcessError(fmt::format("cannot read from a child's pipe: {}", reason(errno)));
    }
  }
}

void Pipe::write(std::string_view data) {
  if (!is_open()) throw std::logic_error("write to a closed pipe");
  SigpipeSuppressed suppressed;
  while (!data.empty()) {
    ssize_t count = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (count >= 0) {
      data.remove_prefix(static_cast<std::size_t>(count));
      continue;
    }
    int error = errno;
    if (error == EINTR) continue;
    if (error == EPIPE) suppressed.raised();
    throw ProcessError(fmt::format("cannot write to a child's pipe: {}", reason(error)));
  }
}

void Pipe::close() {
  // Not retried on EINTR: Linux has released the descriptor by then.
  if (is_open()) ::close(static_cast<int>(std::exchange(handle_, kNoHandle)));
}

Process Process::spawn(const Options& options) {
  if (options.argv.empty()) throw ProcessError("cannot start a process: no program given");
  const std::string& program = options.argv.front();
  auto failure = [&](std::string_view step, int error) {
    return ProcessError(fmt::format("cannot start \"{}\": {}{}", program, step, reason(error)));
  };
  for (const std::string& argument : options.argv) {
    if (argument.find('\0') != std::string::npos) {
      throw ProcessError(fmt::format("cannot start \"{}\": an argument holds a NUL byte", program));
    }
  }

  FileActions actions;
  if (int error = actions.init_error()) throw failure("", error);
  SpawnAttributes attributes;
  if (int error = attributes.init_error()) throw failure("", error);
  if (int error = reset_signals(attributes)) throw failure("", error);

  Process process;
  process.program_ = program;
  struct Stream {
    Stdio mode;
    int target;
    Pipe& parent_end;
    bool& piped;
  };
  std::array<Stream, 3> streams{{{options.in, STDIN_FILENO, process.in_, process.in_piped_},
                                 {options.out, STDOUT_FILENO, process.out_, process.out_piped_},
                                 {options.err, STDERR_FILENO, process.err_, process.err_piped_}}};
  // The child's ends stay open here until the child has them, then close.
  std::array<Descriptor, 3> child_ends;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    Stream& stream = streams[i];
    const bool child_reads = stream.target == STDIN_FILENO;
    switch (stream.mode) {
      case Stdio::kInherit:
        break;
      case Stdio::kNull:
        if (int error = posix_spawn_file_actions_addopen(actions.get(), stream.target, "/dev/null",
                                                         child_reads ? O_RDONLY : O_WRONLY, 0)) {
          throw failure("", error);
        }
        break;
      case Stdio::kPipe: {
        Descriptor read_end, write_end;
        if (int error = make_pipe(read_end, write_end))
          throw failure("cannot create a pipe: ", error);
        stream.parent_end = Pipe(child_reads ? write_end.release() : read_end.release());
        child_ends[i].reset(child_reads ? read_end.release() : write_end.release());
        stream.piped = true;
        // dup2 clears close-on-exec on the copy.
        if (int error = posix_spawn_file_actions_adddup2(actions.get(), child_ends[i].get(),
                                                         stream.target)) {
          throw failure("", error);
        }
        break;
      }
    }
  }
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 34)
  // Descriptors that other code opened without close-on-exec stay here too.
  if (int error = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1)) {
    throw failure("", error);
  }
#endif
#endif

  std::vector<char*> argv = null_terminated(options.argv);
  std::vector<char*> envp;
  if (options.env) envp = null_terminated(options.env->entries());
  char* const* child_environment = options.env ? envp.data() : environ;

  pid_t pid = -1;
  // glibc reports a failed exec (missing, not executable) as the result here.
  int error = program.find('/') != std::string::npos
                  ? posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                                child_environment)
                  : posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(),
                                 argv.data(), child_environment);
  if (error != 0) throw failure("", error);
  process.pid_ = pid;
  return process;
}

int Process::wait() {
  if (status_) return *status_;
  if (pid_ == -1) throw std::logic_error("wait for a process that was moved from");
  int raw = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &raw, 0) == -1) {
    if (errno != EINTR) {
      throw ProcessError(
          fmt::format("cannot wait for \"{}\" (process {}): {}", program_, pid_, reason(errno)));
    }
  }
  status_ = WIFSIGNALED(raw) ? -WTERMSIG(raw) : WEXITSTATUS(raw);
  return *status_;
}

}  // namespace proc
