// Process creation on Windows: CreateProcessW with a command line quoted from
// the argument vector, an explicit UTF-16 environment block, and exactly the
// child's standard handles inherited (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so
// that no handle another thread opened meanwhile leaks into the child.
//
// Supervised children map onto Windows this way:
// - own group: CREATE_NEW_PROCESS_GROUP, so that a console's Ctrl-C does not
//   reach them; interrupt_supervised() sends the group CTRL_BREAK_EVENT (the
//   only console event a new group receives; restic treats it as an
//   interrupt). It reaches a child only while it shares this process's
//   console, not one started with new_console.
// - ending with the program: each child runs in a job object of its own,
//   with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, held by this process; when the
//   process ends, by any means, the system closes the handle and the job's
//   processes are killed. The child starts suspended and is resumed only once
//   it is in the job, so none of its own children escapes it. The tie is to
//   the process, not to the starting thread as on Linux.
// - kill_supervised() terminates the jobs (the child and what it started)
//   with exit code -9, as a POSIX child killed by SIGKILL reports.
// - waiting for a child closes its job, which ends whatever the child left
//   running in it.

#include <windows.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "os/wide_win32.h"
#include "proc/process.h"
#include "proc/windows_command_line.h"

namespace proc {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters");

std::wstring wide(std::u16string_view text) {
  return {text.begin(), text.end()};
}

std::u16string utf16(std::wstring_view text) {
  return {text.begin(), text.end()};
}

HANDLE as_handle(Pipe::NativeHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

Pipe::NativeHandle as_native(HANDLE handle) {
  return reinterpret_cast<Pipe::NativeHandle>(handle);
}

// One handle of this process, closed on destruction.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A supervised child: its process id (its process group's id too) and the
// job it runs in. The process id stays the child's as long as its Process
// holds the process handle, which it closes only after leaving this list.
struct SupervisedChild {
  DWORD pid;
  HANDLE job;
};

// How often a start that the system lost while the new process came up is
// tried.
constexpr int kStartAttempts = 3;

// Held while a start has inheritable handles open (see spawn()).
std::mutex& inheritable_handles_mutex() {
  static auto* mutex = new std::mutex;  // used until the process ends
  return *mutex;
}

struct Supervision {
  std::mutex mutex;
  std::vector<SupervisedChild> children;
  bool ending = false;  // interrupt_supervised() or kill_supervised() came
};

Supervision& supervision() {
  static Supervision* instance = new Supervision;  // used until the process ends
  return *instance;
}

// Takes the child off the list and closes its job, which ends what it left
// running there.
void forget_supervised(DWORD pid) {
  Supervision& s = supervision();
  std::lock_guard lock(s.mutex);
  for (auto it = s.children.begin(); it != s.children.end(); ++it) {
    if (it->pid != pid) continue;
    ::CloseHandle(it->job);
    s.children.erase(it);
    return;
  }
}

// A job that kills its processes when its last handle closes.
Handle make_job(DWORD& error) {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) {
    error = ::GetLastError();
    return {};
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    error = ::GetLastError();
    return {};
  }
  return job;
}

bool has_separator(std::wstring_view path) {
  return path.find_first_of(L"\\/:") != std::wstring_view::npos;
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// `program` with ".exe" added when its last name has no extension: the
// system's own rule for the program of a command line, which CreateProcessW
// does not apply to the file it is given by name.
std::wstring with_default_extension(const std::wstring& program) {
  const std::size_t last = program.find_last_of(L"\\/:");
  const std::size_t name = last == std::wstring::npos ? 0 : last + 1;
  if (name == program.size() || program.find(L'.', name) != std::wstring::npos) return program;
  return program + L".exe";
}

// The file CreateProcessW is to start for argv[0]: a name with a path
// separator or a drive as it is (relative to the working directory); a bare
// name in the directories of this process's PATH, in order; either with
// ".exe" added when it has no extension. Unlike CreateProcessW's own search,
// neither the working directory nor the program's directory is tried first.
// Empty when not found.
std::wstring program_file(const std::wstring& program) {
  if (has_separator(program)) return with_default_extension(program);
  if (program.empty()) return {};
  const std::wstring name = with_default_extension(program);
  std::wstring search;
  if (DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0); size > 0) {
    search.resize(size);
    const DWORD length = ::GetEnvironmentVariableW(L"PATH", search.data(), size);
    search.resize(length < size ? length : 0);
  }
  std::wstring_view dirs = search;
  while (!dirs.empty()) {
    const std::size_t semicolon = dirs.find(L';');
    std::wstring dir(dirs.substr(0, semicolon));
    dirs.remove_prefix(semicolon == std::wstring_view::npos ? dirs.size() : semicolon + 1);
    std::erase(dir, L'"');
    if (dir.empty()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    if (is_file(dir + name)) return dir + name;
  }
  return {};
}

// An inheritable copy of `handle`, for the child; an empty Handle when
// `handle` is none.
Handle inheritable_copy(HANDLE handle, DWORD& error) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    error = ::GetLastError();
    return {};
  }
  return Handle(copy);
}

// PROC_THREAD_ATTRIBUTE_HANDLE_LIST for the handles the child inherits. The
// list refers to `handles`, which must outlive it.
class HandleListAttribute {
 public:
  explicit HandleListAttribute(std::vector<HANDLE>& handles, DWORD& error) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<unsigned char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error = ::GetLastError();
      return;
    }
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      error = ::GetLastError();
    }
  }
  ~HandleListAttribute() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;

  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::unique_ptr<unsigned char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

bool Environment::same_name(std::string_view a, std::string_view b) {
  return windows::same_variable_name(a, b);
}

Environment Environment::current() {
  Environment environment;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return environment;
  std::size_t length = 0;
  while (block[length] != L'\0' || block[length + 1] != L'\0') ++length;
  environment.entries_ = windows::environment_entries(utf16(std::wstring_view(block, length + 1)));
  ::FreeEnvironmentStringsW(block);
  return environment;
}

std::size_t Pipe::read(char* buffer, std::size_t size) {
  if (!is_open()) throw std::logic_error("read from a closed pipe");
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  for (;;) {
    DWORD count = 0;
    if (::ReadFile(as_handle(handle_), buffer, wanted, &count, nullptr)) {
      // A zero-byte write on the other side reads as nothing, not as the end.
      if (count == 0 && wanted > 0 && ::GetFileType(as_handle(handle_)) == FILE_TYPE_PIPE) continue;
      return count;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE) return 0;  // the writer closed its end
    throw ProcessError(
        fmt::format("cannot read from a child's pipe: {}", os::win32::error_text(error)));
  }
}

void Pipe::write(std::string_view data) {
  if (!is_open()) throw std::logic_error("write to a closed pipe");
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD count = 0;
    if (::WriteFile(as_handle(handle_), data.data(), chunk, &count, nullptr)) {
      data.remove_prefix(count);
      continue;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) {
      throw ProcessError("cannot write to a child's pipe: Broken pipe");
    }
    throw ProcessError(
        fmt::format("cannot write to a child's pipe: {}", os::win32::error_text(error)));
  }
}

void Pipe::close() {
  if (is_open()) ::CloseHandle(as_handle(std::exchange(handle_, kNoHandle)));
}

Process Process::spawn(const Options& options) {
  if (options.argv.empty()) throw ProcessError("cannot start a process: no program given");
  const std::string& program = options.argv.front();
  auto failure = [&](std::string_view step, DWORD error) {
    return ProcessError(
        fmt::format("cannot start \"{}\": {}{}", program, step, os::win32::error_text(error)));
  };

  std::wstring command_line;
  std::u16string environment_block;
  std::wstring program_name;
  try {
    command_line = wide(windows::command_line(options.argv));
    if (options.env) environment_block = windows::environment_block(options.env->entries());
    program_name = wide(windows::utf16_from_utf8(program, "the program name"));
  } catch (const windows::CommandLineError& e) {
    throw ProcessError(fmt::format("cannot start \"{}\": {}", program, e.what()));
  }
  const std::wstring file = program_file(program_name);
  if (file.empty()) throw failure("", ERROR_FILE_NOT_FOUND);

  Process process;
  process.program_ = program;
  struct Stream {
    Stdio mode;
    DWORD standard;
    Pipe& parent_end;
    bool& piped;
  };
  std::array<Stream, 3> streams{
      {{options.in, STD_INPUT_HANDLE, process.in_, process.in_piped_},
       {options.out, STD_OUTPUT_HANDLE, process.out_, process.out_piped_},
       {options.err, STD_ERROR_HANDLE, process.err_, process.err_piped_}}};
  // In a console of its own, a child whose streams are all left to it uses
  // that console's; otherwise each stream is given to it explicitly.
  const bool new_console =
      options.new_console || (options.windows_creation_flags & CREATE_NEW_CONSOLE) != 0;
  const bool own_console_streams =
      new_console && std::all_of(streams.begin(), streams.end(),
                                 [](const Stream& s) { return s.mode == Stdio::kInherit; });
  // The child's ends, inheritable, open here until the child has them. One
  // start at a time holds inheritable handles: the handle list below names
  // what this child is to inherit, but Wine does not keep to it, and a child
  // started meanwhile by another thread would inherit these ends too (and
  // hold another child's pipe open). A start here copies nothing of this
  // process, so taking turns costs little.
  std::unique_lock one_start_at_a_time(inheritable_handles_mutex());
  std::array<Handle, 3> child_ends;
  for (std::size_t i = 0; i < streams.size() && !own_console_streams; ++i) {
    Stream& stream = streams[i];
    const bool child_reads = stream.standard == STD_INPUT_HANDLE;
    DWORD error = 0;
    switch (stream.mode) {
      case Stdio::kInherit:
        child_ends[i] = inheritable_copy(::GetStdHandle(stream.standard), error);
        if (error != 0) throw failure("cannot pass on a standard stream: ", error);
        break;
      case Stdio::kNull: {
        Handle null(::CreateFileW(L"NUL", child_reads ? GENERIC_READ : GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!null.valid()) throw failure("cannot open NUL: ", ::GetLastError());
        child_ends[i] = inheritable_copy(null.get(), error);
        if (error != 0) throw failure("cannot open NUL: ", error);
        break;
      }
      case Stdio::kPipe: {
        HANDLE read_end = nullptr, write_end = nullptr;
        if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) {
          throw failure("cannot create a pipe: ", ::GetLastError());
        }
        Handle parent_end(child_reads ? write_end : read_end);
        Handle child_end(child_reads ? read_end : write_end);
        child_ends[i] = inheritable_copy(child_end.get(), error);
        if (error != 0) throw failure("cannot create a pipe: ", error);
        stream.parent_end = Pipe(as_native(parent_end.release()));
        stream.piped = true;
        break;
      }
    }
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  std::vector<HANDLE> inherited;
  if (!own_console_streams) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_ends[0].get();
    startup.StartupInfo.hStdOutput = child_ends[1].get();
    startup.StartupInfo.hStdError = child_ends[2].get();
    for (const Handle& end : child_ends) {
      if (end.valid()) inherited.push_back(end.get());
    }
  }
  DWORD error = 0;
  std::optional<HandleListAttribute> handle_list;
  if (!inherited.empty()) {
    handle_list.emplace(inherited, error);
    if (error != 0) throw failure("cannot limit the inherited handles: ", error);
    startup.lpAttributeList = handle_list->get();
  }

  Handle job;
  if (options.supervised) {
    job = make_job(error);
    if (!job.valid()) throw failure("cannot create a job object: ", error);
  }

  DWORD flags =
      options.windows_creation_flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (new_console) flags |= CREATE_NEW_CONSOLE;
  if (options.supervised) flags |= CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
  Supervision& supervised = supervision();
  auto ending = [&] {
    return ProcessError(fmt::format("cannot start \"{}\": the program is ending", program));
  };
  if (options.supervised) {
    // Refused before anything starts; checked again once the child exists.
    std::lock_guard lock(supervised.mutex);
    if (supervised.ending) throw ending();
  }
  // Created without the list's lock: a supervised child stays suspended
  // until it is in its job and in the list, so none runs that an interrupt
  // could miss.
  //
  // Wine reports "Internal error" (1359) when a new process ended before it
  // had finished starting, which happens now and then on a busy machine
  // for no fault of the program it starts; such a start is tried again, a
  // few times, before it counts as failed.
  PROCESS_INFORMATION started{};
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(file.c_str(), command_line.data(), nullptr, nullptr,
                         inherited.empty() ? FALSE : TRUE, flags,
                         options.env ? environment_block.data() : nullptr, nullptr,
                         &startup.StartupInfo, &started)) {
      break;
    }
    const DWORD create_error = ::GetLastError();
    if (create_error != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) {
      throw failure("", create_error);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
  }
  for (Handle& end : child_ends) end.reset();
  one_start_at_a_time.unlock();
  Handle thread(started.hThread);
  // The object owns the child from here: leaving through an error waits
  // for it.
  process.pid_ = static_cast<long>(started.dwProcessId);
  process.handle_ = as_native(started.hProcess);
  if (options.supervised) {
    if (!::AssignProcessToJobObject(job.get(), started.hProcess)) {
      const DWORD assign_error = ::GetLastError();
      ::TerminateProcess(started.hProcess, 1);
      throw failure("cannot put the child into a job object: ", assign_error);
    }
    {
      // An interrupt_supervised() or kill_supervised() that came since the
      // check above did not reach this child: it is refused now, before it
      // ever ran.
      std::lock_guard lock(supervised.mutex);
      if (supervised.ending) {
        ::TerminateProcess(started.hProcess, static_cast<UINT>(-9));
        throw ending();
      }
      supervised.children.push_back({started.dwProcessId, job.get()});
    }
    (void)job.release();  // the list's now; forget_supervised() closes it
    process.supervised_ = true;
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      const DWORD resume_error = ::GetLastError();
      ::TerminateProcess(started.hProcess, 1);
      throw failure("cannot resume the child: ", resume_error);
    }
  }
  return process;
}

int Process::wait() {
  if (status_) return *status_;
  if (handle_ == Pipe::kNoHandle) throw std::logic_error("wait for a process that was moved from");
  auto failure = [&](DWORD error) {
    return ProcessError(fmt::format("cannot wait for \"{}\" (process {}): {}", program_, pid_,
                                    os::win32::error_text(error)));
  };
  const HANDLE handle = as_handle(handle_);
  if (::WaitForSingleObject(handle, INFINITE) != WAIT_OBJECT_0) throw failure(::GetLastError());
  DWORD code = 0;
  if (!::GetExitCodeProcess(handle, &code)) throw failure(::GetLastError());
  // Off the list before the handle goes, so that its process id, which the
  // system may then give anew, is never signalled.
  if (supervised_) forget_supervised(static_cast<DWORD>(pid_));
  ::CloseHandle(handle);
  handle_ = Pipe::kNoHandle;
  status_ = static_cast<int>(code);
  return *status_;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (handle_ == Pipe::kNoHandle) throw std::logic_error("wait for a process that was moved from");
  const auto limit = static_cast<DWORD>(
      std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INFINITE - 1));
  switch (::WaitForSingleObject(as_handle(handle_), limit)) {
    case WAIT_OBJECT_0:
      return wait();
    case WAIT_TIMEOUT:
      return std::nullopt;
    default:
      throw ProcessError(fmt::format("cannot wait for \"{}\" (process {}): {}", program_, pid_,
                                     os::win32::error_text(::GetLastError())));
  }
}

void Process::detach() {
  if (supervised_) {
    throw std::logic_error(
        fmt::format("\"{}\" is a supervised child, which cannot be let go", program_));
  }
  close_pipes();
  if (handle_ != Pipe::kNoHandle) ::CloseHandle(as_handle(std::exchange(handle_, Pipe::kNoHandle)));
  pid_ = -1;
  status_.reset();
}

void Process::terminate() {
  if (status_) return;
  if (handle_ == Pipe::kNoHandle) {
    throw std::logic_error("terminate a process that was moved from");
  }
  const HANDLE handle = as_handle(handle_);
  if (!::TerminateProcess(handle, static_cast<UINT>(-9))) {
    const DWORD error = ::GetLastError();
    // A child that has ended already cannot be terminated; that is no failure.
    if (::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) return;
    throw ProcessError(fmt::format("cannot end \"{}\" (process {}): {}", program_, pid_,
                                   os::win32::error_text(error)));
  }
}

std::size_t interrupt_supervised() {
  Supervision& s = supervision();
  std::lock_guard lock(s.mutex);
  s.ending = true;
  std::size_t signalled = 0;
  for (const SupervisedChild& child : s.children) {
    if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child.pid)) ++signalled;
  }
  return signalled;
}

std::size_t kill_supervised() {
  Supervision& s = supervision();
  std::lock_guard lock(s.mutex);
  s.ending = true;
  std::size_t signalled = 0;
  for (const SupervisedChild& child : s.children) {
    if (::TerminateJobObject(child.job, static_cast<UINT>(-9))) ++signalled;
  }
  return signalled;
}

void resume_supervised() {
  Supervision& s = supervision();
  std::lock_guard lock(s.mutex);
  s.ending = false;
}

std::vector<long> supervised_children() {
  Supervision& s = supervision();
  std::lock_guard lock(s.mutex);
  std::vector<long> pids;
  for (const SupervisedChild& child : s.children) pids.push_back(static_cast<long>(child.pid));
  return pids;
}

}  // namespace proc
