#include "proc/process.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <array>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "os/file_descriptor.h"

extern char** environ;

namespace proc {

namespace {

std::string reason(int error) {
  return std::generic_category().message(error);
}

// Moves a descriptor that landed on 0, 1 or 2 (this process runs with a
// standard stream closed) above them, so that the child's dup2 calls onto
// 0..2 never overwrite one another's source. Returns the errno or 0.
int keep_above_standard_streams(os::FileDescriptor& fd) {
  if (fd.get() > 2) return 0;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved == -1) return errno;
  fd = os::FileDescriptor(moved);
  return 0;
}

// A pipe whose both ends are closed on exec, created atomically so that a
// child started by another thread at the same moment never inherits them.
// Returns the errno or 0.
int make_pipe(os::FileDescriptor& read_end, os::FileDescriptor& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end = os::FileDescriptor(fds[0]);
  write_end = os::FileDescriptor(fds[1]);
  if (int error = keep_above_standard_streams(read_end)) return error;
  return keep_above_standard_streams(write_end);
}

// The supervised children not yet waited for. Signals go out only under the
// mutex, and a child leaves the list under it before it is reaped: as long as
// a child is unreaped the system gives its process id to no other process,
// so a group signalled here is always one of ours. The mutex is held for the
// list alone, never across a start: a child enters the list once it exists,
// and one that an interrupt_supervised() or kill_supervised() missed because
// it came meanwhile is refused there (its group killed, then reaped).
struct Supervision {
  std::mutex mutex;
  std::vector<pid_t> children;  // each the leader of its own process group
  bool ending = false;          // interrupt_supervised() or kill_supervised() came
};

Supervision& supervision() {
  static Supervision* instance = new Supervision;  // used until the process ends
  return *instance;
}

void forget_supervised(pid_t pid) {
  Supervision& s = supervision();
  std::lock_guard lock(s.mutex);
  std::erase(s.children, pid);
}

std::size_t signal_supervised(int signal_number) {
  Supervision& s = supervision();
  std::lock_guard lock(s.mutex);
  s.ending = true;
  std::size_t signalled = 0;
  for (pid_t pid : s.children) {
    if (::kill(-pid, signal_number) == 0) ++signalled;
  }
  return signalled;
}

// Blocks every signal in the calling thread while it lives, so that no
// handler of this process runs in a child between fork and exec.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// The paths execve tries for argv[0], in order, the way execvp searches:
// a name with a '/' as it is, a bare name in each directory of PATH (the
// system's default path when PATH is unset; an empty entry is the working
// directory).
std::vector<std::string> program_paths(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  std::vector<std::string> paths;
  if (program.empty()) return paths;
  const char* search = ::getenv("PATH");
  std::string_view dirs = search != nullptr ? search : "/bin:/usr/bin";
  for (;;) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    paths.push_back(dir.empty() ? program : std::string(dir).append("/").append(program));
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return paths;
}

// Everything the child does between fork and exec, prepared before fork: in
// the child of a threaded process only async-signal-safe calls are allowed,
// so it allocates nothing and reads only this.
struct ChildPlan {
  std::array<int, 3> streams{-1, -1, -1};  // what becomes 0, 1, 2; -1: left as inherited
  int report_fd = -1;                      // write end of the pipe that carries a failure's errno
  int open_max = 1024;                     // bound for closing descriptors without closefrom()
  bool supervised = false;
  pid_t parent = -1;
  std::vector<const char*> paths;  // program_paths()
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

// The descriptor the child keeps for its failure report, the first one above
// the standard streams.
constexpr int kReportFd = STDERR_FILENO + 1;

void close_from(int lowest, [[maybe_unused]] int open_max) noexcept {
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 34)
  ::closefrom(lowest);
  return;
#endif
#endif
  for (int fd = lowest; fd < open_max; ++fd) ::close(fd);
}

// In the child: hands `error` to the parent, which throws it, and exits.
[[noreturn]] void child_fails(int report_fd, int error) noexcept {
  while (::write(report_fd, &error, sizeof error) == -1 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child's side: sets up and execs, or reports errno through the pipe and
// exits with 127. Signals arrive blocked (AllSignalsBlocked in the parent).
[[noreturn]] void run_child(const ChildPlan& plan) noexcept {
  int report_fd = plan.report_fd;
  auto fail = [&report_fd](int error) { child_fails(report_fd, error); };

  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int number = 1; number < NSIG; ++number) {
    // Fails harmlessly for SIGKILL, SIGSTOP and the C library's own signals.
    (void)::sigaction(number, &default_action, nullptr);
  }

  if (plan.supervised) {
    if (::setpgid(0, 0) != 0) fail(errno);
#if defined(__linux__)
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The parent died before the death signal was armed: it will not come.
    if (::getppid() != plan.parent) ::_exit(127);
#endif
  }

  // The sources are all above 2 (keep_above_standard_streams), so no dup2
  // overwrites another's source.
  for (int target = 0; target < 3; ++target) {
    const int source = plan.streams[static_cast<std::size_t>(target)];
    if (source != -1 && ::dup2(source, target) == -1) fail(errno);
  }
  if (report_fd != kReportFd) {
    if (::dup3(report_fd, kReportFd, O_CLOEXEC) == -1) fail(errno);
    report_fd = kReportFd;
  }
  // Descriptors that other code opened without close-on-exec stay here too.
  close_from(kReportFd + 1, plan.open_max);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int error = ENOENT;
  bool denied = false;
  for (const char* path : plan.paths) {
    ::execve(path, plan.argv, plan.envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
               error != ETIMEDOUT) {
      fail(error);  // found but not startable: the search ends here
    }
  }
  child_fails(report_fd, denied ? EACCES : error);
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
  auto ending = [&] {
    return ProcessError(fmt::format("cannot start \"{}\": the program is ending", program));
  };
  for (const std::string& argument : options.argv) {
    if (argument.find('\0') != std::string::npos) {
      throw ProcessError(fmt::format("cannot start \"{}\": an argument holds a NUL byte", program));
    }
  }

  Process process;
  process.program_ = program;
  ChildPlan plan;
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
  std::array<os::FileDescriptor, 3> child_ends;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    Stream& stream = streams[i];
    const bool child_reads = stream.target == STDIN_FILENO;
    switch (stream.mode) {
      case Stdio::kInherit:
        break;
      case Stdio::kNull: {
        child_ends[i] = os::FileDescriptor(
            ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (child_ends[i].get() == -1) throw failure("cannot open /dev/null: ", errno);
        if (int error = keep_above_standard_streams(child_ends[i])) throw failure("", error);
        break;
      }
      case Stdio::kPipe: {
        os::FileDescriptor read_end, write_end;
        if (int error = make_pipe(read_end, write_end))
          throw failure("cannot create a pipe: ", error);
        stream.parent_end = Pipe(child_reads ? write_end.release() : read_end.release());
        child_ends[i] = os::FileDescriptor(child_reads ? read_end.release() : write_end.release());
        stream.piped = true;
        break;
      }
    }
    plan.streams[i] = child_ends[i].get();
  }
  os::FileDescriptor report_read, report_write;
  if (int error = make_pipe(report_read, report_write)) {
    throw failure("cannot create a pipe: ", error);
  }
  plan.report_fd = report_write.get();

  const std::vector<std::string> paths = program_paths(program);
  for (const std::string& path : paths) plan.paths.push_back(path.c_str());
  std::vector<char*> argv = null_terminated(options.argv);
  std::vector<char*> envp;
  if (options.env) envp = null_terminated(options.env->entries());
  plan.argv = argv.data();
  plan.envp = options.env ? envp.data() : environ;
  plan.supervised = options.supervised;
  plan.parent = ::getpid();
  if (long open_max = ::sysconf(_SC_OPEN_MAX); open_max > 0 && open_max < (1L << 20)) {
    plan.open_max = static_cast<int>(open_max);
  }

  Supervision& supervised = supervision();
  if (options.supervised) {
    // Refused before anything starts; checked again once the child exists.
    std::lock_guard lock(supervised.mutex);
    if (supervised.ending) throw ending();
  }
  pid_t pid = -1;
  {
    AllSignalsBlocked blocked;
    // vfork: the child borrows this process's memory until it execs or
    // exits, so that no page table is copied and starts from many threads
    // run side by side (a fork copies the whole address space under the
    // kernel's lock on it). This thread waits meanwhile; the child touches
    // nothing but `plan` and its own stack frame.
    pid = ::vfork();
    if (pid == 0) run_child(plan);
    if (pid == -1) throw failure("", errno);
  }
  if (options.supervised) {
    // The child has exec'd (or failed) and leads its own group. In the list
    // from here; an interrupt_supervised() that came since the check above
    // did not reach it, so it is refused now: its group killed, then it is
    // reaped.
    std::unique_lock lock(supervised.mutex);
    bool refused = supervised.ending;
    if (!refused) {
      try {
        supervised.children.push_back(pid);
      } catch (const std::bad_alloc&) {
        refused = true;
      }
    }
    if (refused) {
      const bool ending_now = supervised.ending;
      lock.unlock();
      (void)::kill(-pid, SIGKILL);
      (void)::kill(pid, SIGKILL);
      int raw = 0;
      while (::waitpid(pid, &raw, 0) == -1 && errno == EINTR) {
      }
      if (ending_now) throw ending();
      throw std::bad_alloc();
    }
  }
  // The object owns the child from here: leaving through an error reaps it.
  process.pid_ = pid;
  process.supervised_ = options.supervised;
  for (os::FileDescriptor& end : child_ends) end = os::FileDescriptor();
  report_write = os::FileDescriptor();

  // End of stream: the exec succeeded and closed the write end. An errno:
  // the child failed before it and has exited.
  int error = 0;
  ssize_t count;
  while ((count = ::read(report_read.get(), &error, sizeof error)) == -1 && errno == EINTR) {
  }
  if (count == static_cast<ssize_t>(sizeof error)) throw failure("", error);
  return process;
}

int Process::wait() {
  if (status_) return *status_;
  if (pid_ == -1) throw std::logic_error("wait for a process that was moved from");
  const pid_t pid = static_cast<pid_t>(pid_);
  auto failure = [&](int error) {
    return ProcessError(
        fmt::format("cannot wait for \"{}\" (process {}): {}", program_, pid_, reason(error)));
  };
  if (supervised_) {
    // Waits without reaping, then leaves the list of supervised children, and
    // only then reaps (see Supervision).
    siginfo_t info{};
    int result;
    while ((result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) == -1 &&
           errno == EINTR) {
    }
    const int error = errno;
    forget_supervised(pid);
    if (result == -1) throw failure(error);
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) == -1) {
    if (errno != EINTR) throw failure(errno);
  }
  status_ = WIFSIGNALED(raw) ? -WTERMSIG(raw) : WEXITSTATUS(raw);
  return *status_;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ == -1) throw std::logic_error("wait for a process that was moved from");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::milliseconds pause{1};
  for (;;) {
    // Looks without reaping: wait() reaps, in the order supervision needs.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == -1) {
      if (errno == EINTR) continue;
      throw ProcessError(
          fmt::format("cannot wait for \"{}\" (process {}): {}", program_, pid_, reason(errno)));
    }
    if (info.si_pid != 0) return wait();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void Process::detach() {
  if (supervised_) {
    throw std::logic_error(
        fmt::format("\"{}\" is a supervised child, which cannot be let go", program_));
  }
  close_pipes();
  pid_ = -1;
  status_.reset();
}

void Process::terminate() {
  if (status_) return;
  if (pid_ == -1) throw std::logic_error("terminate a process that was moved from");
  // Not yet reaped, so the process id is still the child's.
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0 && errno != ESRCH) {
    throw ProcessError(
        fmt::format("cannot end \"{}\" (process {}): {}", program_, pid_, reason(errno)));
  }
}

std::size_t interrupt_supervised() {
  return signal_supervised(SIGINT);
}

std::size_t kill_supervised() {
  return signal_supervised(SIGKILL);
}

void resume_supervised() {
  Supervision& s = supervision();
  std::lock_guard lock(s.mutex);
  s.ending = false;
}

std::vector<long> supervised_children() {
  Supervision& s = supervision();
  std::lock_guard lock(s.mutex);
  return {s.children.begin(), s.children.end()};
}

}  // namespace proc
