#pragma once

// Starting child processes from an argument vector (never through a shell),
// with their own environment block and optional pipes to their standard
// streams. The header is platform-neutral: process_posix.cpp implements it
// with fork and exec, process_win32.cpp with CreateProcessW; process.cpp
// holds what both share.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "proc/lines.h"

namespace proc {

// A child could not be started, waited for, or its pipe failed. Messages name
// the program (argv[0]) and the operating system's reason, never the
// environment or the other arguments, which may carry secrets.
class ProcessError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

// An environment block for one child, as "NAME=value" entries in order. A
// value, copyable; it never reads or changes the process's own environment
// except for the snapshot in current(). Not synchronised: one object per
// thread, or const use only.
class Environment {
 public:
  // An empty block.
  Environment() = default;

  // A snapshot of the process environment (environ on POSIX).
  static Environment current();

  // Adds the variable at the end, or replaces every entry of that name in
  // place. Names are matched exactly on POSIX and without regard to case on
  // Windows. Throws std::invalid_argument, naming the variable but not the
  // value, when the name is empty or holds '=' or NUL, or the value holds NUL.
  void set(std::string_view name, std::string_view value);
  // Removes every entry of that name; no effect when there is none.
  void unset(std::string_view name);
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  // "NAME=value", in order.
  [[nodiscard]] const std::vector<std::string>& entries() const { return entries_; }

 private:
  // The name part of an entry: everything before its first '=' (an entry
  // without '=' is all name).
  static std::string_view name_of(std::string_view entry);
  // Platform rule for variable names; in the platform's file.
  static bool same_name(std::string_view a, std::string_view b);

  std::vector<std::string> entries_;
};

// What a child's standard stream is connected to: this process's own stream,
// a pipe to this process (Process::in(), out(), err()), or the null device.
enum class Stdio { kInherit, kPipe, kNull };

struct Options {
  // argv[0] is the program: a path with a '/' (on Windows also '\\' or a
  // drive's ':') is used as it is (relative to the working directory); a bare
  // name is searched in this process's PATH (not the PATH of `env`). On
  // Windows either gets ".exe" added when its last name has no extension,
  // as the system does for a command line it is to start. On Windows the vector
  // becomes a command line quoted for CommandLineToArgvW and the C runtime;
  // a quote in argv[0] cannot be expressed there and is refused.
  std::vector<std::string> argv;
  // nullopt: the child inherits the process environment.
  std::optional<Environment> env;
  Stdio in = Stdio::kNull, out = Stdio::kInherit, err = Stdio::kInherit;
  // Windows CREATE_NEW_CONSOLE; ignored elsewhere. When all three streams
  // are kInherit the child uses its new console's; otherwise each stream is
  // as the fields above say.
  bool new_console = false;
  // Further Windows process-creation flags (those of CreateProcessW), added
  // to what the other fields ask for, CREATE_NEW_CONSOLE (16) counting as
  // new_console; ignored elsewhere.
  std::uint32_t windows_creation_flags = 0;
  // The child gets its own process group, ends when the program ends, and is
  // reached by interrupt_supervised() / kill_supervised(). For children that
  // belong to a run of the program (the engine); not for what must outlive
  // it (an update script).
  //
  // Own group: a terminal's Ctrl-C reaches the program only, which then
  // decides what becomes of its children; the group (the child and whatever
  // it starts, unless that leaves the group) is what the two calls signal.
  // Ending with the program: on Linux the child gets SIGKILL when the
  // *thread* that started it ends (PR_SET_PDEATHSIG), the whole process
  // ending by any means included. So the thread that spawns a supervised
  // child must outlive it: wait for it on that thread (the destructor does).
  // Only the child itself is killed that way; its own children are reached
  // through the group by kill_supervised(). On Windows the group is a new
  // process group (CREATE_NEW_PROCESS_GROUP) and the child with what it
  // starts runs in a job object of its own that is killed when this process
  // ends by any means (the tie is to the process, not to the thread), and
  // when the child is waited for. Elsewhere there is no such tie.
  bool supervised = false;
};

// This process's end of a pipe to a child: a read end for the child's output,
// a write end for its input. Owns its descriptor (handle) and closes it on
// destruction. Move-only. Not synchronised: one thread at a time, and
// close() never while another thread is inside read() or write().
class Pipe {
 public:
  // A descriptor on POSIX, a HANDLE on Windows; kNoHandle when closed.
  using NativeHandle = std::intptr_t;
  static constexpr NativeHandle kNoHandle = -1;

  // A closed pipe.
  Pipe() = default;
  // Takes ownership of `handle`.
  explicit Pipe(NativeHandle handle) : handle_(handle) {}
  ~Pipe();
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Reads what is available, blocking until something is; 0 at end of
  // stream. Interrupted reads are retried. Throws ProcessError on failure
  // and std::logic_error when the pipe is closed.
  [[nodiscard]] std::size_t read(char* buffer, std::size_t size);
  // Writes all of `data`. A child that closed its end gives ProcessError
  // ("Broken pipe"), never a signal to this process. Throws std::logic_error
  // when the pipe is closed.
  void write(std::string_view data);
  // Closes the descriptor; no effect when closed already.
  void close();
  [[nodiscard]] bool is_open() const { return handle_ != kNoHandle; }

 private:
  NativeHandle handle_ = kNoHandle;
};

// A started child and this process's ends of its pipes. Move-only. The
// destructor closes the pipes and waits for the child: it never leaves a
// zombie and never kills it, so it blocks as long as the child runs.
//
// Distinct objects may be used from different threads at once. One object is
// used by one thread, except that another thread may read one of its pipes
// (TailDrain on err() while out() is read here); close_pipes() and the
// destructor must not run while such a reader is still reading.
class Process {
 public:
  // Starts the child. Throws ProcessError naming argv[0] and the operating
  // system's reason when it cannot be started, the program missing or not
  // executable included, and (reason "the program is ending") for a
  // supervised child once interrupt_supervised() or kill_supervised() was
  // called.
  //
  // The child starts with every signal at its default action and none
  // blocked, with only its standard streams open (no descriptor of this
  // process leaks into it, whoever opened it), and in the working directory
  // of this process.
  [[nodiscard]] static Process spawn(const Options& options);

  ~Process();
  Process(Process&& other) noexcept;
  // Finishes the child held so far the way the destructor does.
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The pipes; each only when its Options field was Stdio::kPipe (else
  // std::logic_error). They stay available, possibly closed, until the object
  // goes.
  Pipe& in();
  Pipe& out();
  Pipe& err();
  void close_pipes();

  // Waits for the child to end and gives its exit status; a child killed by
  // signal N gives -N. Later calls give the same value without waiting.
  // Interrupted waits are retried. Throws ProcessError when the child cannot
  // be waited for. A supervised child leaves the set that
  // interrupt_supervised() and kill_supervised() reach here, before it is
  // reaped, so that they never signal a process id the system gave anew.
  [[nodiscard]] int wait();
  // Waits at most `timeout` for the child to end: its exit status as wait()
  // gives it (the child then waited for), or nullopt while it still runs.
  [[nodiscard]] std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Ends the child at once, but not what it started: SIGKILL on POSIX,
  // TerminateProcess with exit code -9 on Windows, so that wait() gives -9 on
  // both. No effect once the child was waited for. Throws ProcessError when
  // the system refuses.
  void terminate();
  [[nodiscard]] long pid() const { return pid_; }

  // Lets the child go: closes the pipes and this object's hold on the child
  // without waiting for it or ending it; the object holds no child
  // afterwards, and its destructor does not wait. For a child that is to
  // outlive this process (an update script). On POSIX systems the child,
  // never waited for, stays a zombie once it ends until this process ends.
  // Throws std::logic_error for a supervised child, which the program must
  // wait for.
  void detach();

 private:
  Process() = default;
  // The destructor's work: close the pipes, wait, forget the child.
  void finish() noexcept;
  Pipe& piped(Pipe& pipe, bool piped, const char* stream);

  std::string program_;  // argv[0], for messages
  long pid_ = -1;
  // The process handle on Windows; unused on POSIX.
  Pipe::NativeHandle handle_ = Pipe::kNoHandle;
  std::optional<int> status_;
  Pipe in_, out_, err_;
  bool in_piped_ = false, out_piped_ = false, err_piped_ = false;
  bool supervised_ = false;
};

// The supervised children (Options::supervised) of the whole process: those
// started and not yet waited for. Any thread may call these, at any time.
//
// Sends an interrupt (SIGINT on POSIX; CTRL_BREAK_EVENT on Windows, which
// reaches only children that share this process's console) to the process
// group of every supervised child, and from then on refuses to start
// supervised children. Gives how many groups were signalled. A child that
// ignores it runs on.
std::size_t interrupt_supervised();
// The same with a kill that cannot be ignored (SIGKILL on POSIX; on Windows
// the child's job is terminated with exit code -9).
std::size_t kill_supervised();
// Starts supervised children again after interrupt_supervised() or
// kill_supervised(), for an end that did not come (an installation that
// failed after it interrupted the runs). Children signalled before stay so.
void resume_supervised();
// The process ids of the supervised children, in no particular order.
[[nodiscard]] std::vector<long> supervised_children();

}  // namespace proc
