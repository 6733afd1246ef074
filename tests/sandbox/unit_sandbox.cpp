// unit_sandbox: runs a command the way systemd runs the service of a unit
// file, in the sandbox that the unit's [Service] settings describe, on a
// machine where systemd is not PID 1 and so neither systemctl nor systemd-run
// can start anything. The tests run the packaged program with it under
// deploy/morvane.service's own settings, so that a setting of the unit that
// keeps the program from backing up or updating itself fails them.
//
//   unit_sandbox [--drop-in FILE]... [--setenv NAME=VALUE]... UNIT [-- COMMAND...]
//
// Without COMMAND it runs the unit's ExecStart=. The drop-ins are read after
// the unit, in the order given, as systemd reads the files of
// "UNIT.d/*.conf". --setenv adds what the service manager itself would put in
// the service's environment (NOTIFY_SOCKET, from the test's stand-in for it).
//
// Needs root, and should run in mount and process namespaces its caller made
// for it: it makes a mount namespace of its own for the service (and a UTS
// namespace for ProtectHostname=), mounts there what the settings ask for,
// sets the file-creation mask, working directory, standard streams and
// environment, loads the system call filters and then runs setpriv
// (util-linux) for the capability bounding set and no_new_privs, which runs
// COMMAND. Its process thus becomes the service's main process, and whatever
// that starts (the engine, the update script, the new program) stays in the
// same sandbox, as under systemd. Unlike systemd, which drops the
// capabilities before it loads the filters, it has setpriv run under them;
// the program runs the same either way.
//
// Every [Service] setting of the unit must be one this program knows
// (kSettings, unit_file.h): one it reproduces, one of the service manager's
// rather than the sandbox's (the test plays the manager), or one it cannot
// reproduce, with the reason. Any other setting ends it with status 125 and
// a message naming the setting, so that a new setting in the unit is either
// reproduced here or reasoned about; so does every failure to set up the
// sandbox. The mounts (here) and the filters (filters.h) follow systemd
// 252's (src/core/namespace.c, src/shared/seccomp-util.c); the system call
// groups are systemd's own, from `systemd-analyze syscall-filter`.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "filters.h"
#include "unit_file.h"

namespace unit_sandbox {
namespace {

// ---------------------------------------------------------------------------
// Capabilities.

// Indexed by capability number (linux/capability.h), as setpriv names them.
// clang-format off
constexpr std::string_view kCapabilities[] = {
    "chown", "dac_override", "dac_read_search", "fowner", "fsetid", "kill", "setgid", "setuid",
    "setpcap", "linux_immutable", "net_bind_service", "net_broadcast", "net_admin", "net_raw",
    "ipc_lock", "ipc_owner", "sys_module", "sys_rawio", "sys_chroot", "sys_ptrace", "sys_pacct",
    "sys_admin", "sys_boot", "sys_nice", "sys_resource", "sys_time", "sys_tty_config", "mknod",
    "lease", "audit_write", "audit_control", "setfcap", "mac_override", "mac_admin", "syslog",
    "wake_alarm", "block_suspend", "audit_read", "perfmon", "bpf", "checkpoint_restore"};
// clang-format on
constexpr std::uint64_t kAllCapabilities = (std::uint64_t{1} << std::size(kCapabilities)) - 1;

std::uint64_t capability_bit(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (lower.starts_with("cap_")) lower = lower.substr(4);
  for (std::size_t i = 0; i < std::size(kCapabilities); ++i) {
    if (kCapabilities[i] == lower) return std::uint64_t{1} << i;
  }
  throw SetupError("unknown capability " + name);
}

// ---------------------------------------------------------------------------
// What the settings make of the sandbox.

enum class MountKind { kReadOnly, kReadWrite, kInaccessible, kTmpfs, kPrivateDev, kProc };

struct MountStep {
  MountStep(fs::path p, MountKind k, bool o = false, std::string opts = {})
      : path(std::move(p)), kind(k), optional(o), options(std::move(opts)) {}
  fs::path path;
  MountKind kind;
  bool optional;        // a path that does not exist is left out
  std::string options;  // tmpfs and proc mount options
};

struct Sandbox {
  Strings argv;  // what runs in it
  fs::path working_directory;
  bool working_directory_optional = false;
  Strings environment;
  mode_t umask = 0022;
  std::string standard_input = "null", standard_output = "journal", standard_error = "inherit";
  std::vector<std::pair<fs::path, mode_t>> directories;  // made before the mounts
  std::vector<MountStep> mounts;
  bool own_uts = false;
  std::uint64_t capabilities = kAllCapabilities;
  bool no_new_privileges = false;
  std::vector<Filter> filters;
};

// ProtectSystem=, ProtectHome=, the kernel's interfaces, the private /tmp,
// /dev and /proc, the unit's own paths and directories.
void add_mounts(const Service& service, Sandbox& sandbox) {
  std::vector<MountStep>& m = sandbox.mounts;
  const std::string system = service.value_or("ProtectSystem", "no");
  if (system == "strict") {
    m.push_back({"/", MountKind::kReadOnly});
  } else if (system == "full" || system == "yes" || system == "true") {
    for (const char* p : {"/usr", "/boot", "/efi"}) m.push_back({p, MountKind::kReadOnly, true});
    if (system == "full") m.push_back({"/etc", MountKind::kReadOnly});
  } else if (system != "no" && system != "false") {
    throw SetupError("ProtectSystem=" + system + " is not known here");
  }
  const std::string home = service.value_or("ProtectHome", "no");
  if (home != "no" && home != "false") {
    MountKind kind = MountKind::kInaccessible;
    if (home == "read-only") kind = MountKind::kReadOnly;
    if (home == "tmpfs") kind = MountKind::kTmpfs;
    for (const char* p : {"/home", "/root", "/run/user"}) {
      m.push_back({p, kind, true, "mode=0755"});
    }
  }
  if (service.flag("PrivateTmp")) {
    for (const char* p : {"/tmp", "/var/tmp"})
      m.push_back({p, MountKind::kTmpfs, false, "mode=1777"});
  }
  if (service.flag("PrivateDevices")) m.push_back({"/dev", MountKind::kPrivateDev});
  const std::string proc = service.value_or("ProtectProc", "default");
  if (proc != "default") m.push_back({"/proc", MountKind::kProc, false, "hidepid=" + proc});
  if (service.flag("ProtectKernelTunables")) {
    for (const char* p :
         {"/proc/acpi", "/proc/apm", "/proc/asound", "/proc/bus", "/proc/fs", "/proc/irq",
          "/proc/latency_stats", "/proc/mtrr", "/proc/scsi", "/proc/sys", "/proc/sysrq-trigger",
          "/proc/timer_list", "/proc/timer_stats", "/sys"}) {
      m.push_back({p, MountKind::kReadOnly, true});
    }
    for (const char* p : {"/proc/kallsyms", "/proc/kcore"}) {
      m.push_back({p, MountKind::kInaccessible, true});
    }
  }
  if (service.flag("ProtectKernelModules")) {
    for (const char* p : {"/lib/modules", "/usr/lib/modules"}) {
      m.push_back({p, MountKind::kInaccessible, true});
    }
  }
  if (service.flag("ProtectKernelLogs")) {
    for (const char* p : {"/proc/kmsg", "/dev/kmsg"}) {
      m.push_back({p, MountKind::kInaccessible, true});
    }
  }
  if (service.flag("ProtectControlGroups")) {
    m.push_back({"/sys/fs/cgroup", MountKind::kReadOnly, true});
  }
  const std::pair<const char*, MountKind> path_lists[] = {
      {"ReadWritePaths", MountKind::kReadWrite},
      {"ReadOnlyPaths", MountKind::kReadOnly},
      {"InaccessiblePaths", MountKind::kInaccessible}};
  for (const auto& [key, kind] : path_lists) {
    for (std::string path : service.list(key)) {
      bool optional = false;
      while (path.starts_with("-") || path.starts_with("+")) {
        optional = optional || path[0] == '-';
        path = path.substr(1);
      }
      m.push_back({path, kind, optional});
    }
  }
  // The unit's own directories: made by the manager, writable for the
  // service, named in its environment.
  const std::tuple<const char*, const char*, const char*, const char*> directories[] = {
      {"CacheDirectory", "CacheDirectoryMode", "/var/cache", "CACHE_DIRECTORY"},
      {"StateDirectory", "StateDirectoryMode", "/var/lib", "STATE_DIRECTORY"},
      {"LogsDirectory", "LogsDirectoryMode", "/var/log", "LOGS_DIRECTORY"}};
  for (const auto& [key, mode_key, base, variable] : directories) {
    std::string joined;
    for (const std::string& name : service.list(key)) {
      const fs::path path = fs::path(base) / name;
      sandbox.directories.emplace_back(path, octal(mode_key, service.value_or(mode_key, "0755")));
      m.push_back({path, MountKind::kReadWrite});
      joined += (joined.empty() ? "" : ":") + path.string();
    }
    if (!joined.empty()) sandbox.environment.push_back(std::string(variable) + "=" + joined);
  }
  // Parents before what lies below them.
  std::stable_sort(m.begin(), m.end(),
                   [](const MountStep& a, const MountStep& b) { return a.path < b.path; });
}

// The service's environment: what the manager puts there, then Environment=.
void add_environment(const Service& service, const Strings& manager, Sandbox& sandbox) {
  Strings env = {"PATH=" +
                 trimmed(output_of({"/usr/bin/systemd-path", "search-binaries-default"}))};
  for (const char* file : {"/etc/locale.conf", "/etc/default/locale"}) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("LANG=")) env.push_back(trimmed(line));
    }
    if (in.is_open()) break;
  }
  env.insert(env.end(), sandbox.environment.begin(), sandbox.environment.end());
  env.insert(env.end(), manager.begin(), manager.end());
  for (const std::string& assignment : service.list("Environment")) env.push_back(assignment);
  // A later assignment of a name replaces an earlier one.
  std::vector<std::string> merged;
  for (const std::string& assignment : env) {
    const std::string name = assignment.substr(0, assignment.find('='));
    std::erase_if(merged, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
    merged.push_back(assignment);
  }
  sandbox.environment = merged;
}

Sandbox sandbox_of(const Service& service, const Strings& manager_env, Strings command) {
  Sandbox sandbox;
  if (command.empty()) {
    const std::optional<std::string> exec = service.last("ExecStart");
    if (!exec) throw SetupError("the unit has no ExecStart=");
    if (!exec->empty() && std::string_view("@-:+!").find((*exec)[0]) != std::string_view::npos) {
      throw SetupError("ExecStart= with a prefix is not reproduced here: " + *exec);
    }
    command = words(*exec);
  }
  sandbox.argv = command;
  if (std::optional<std::string> dir = service.last("WorkingDirectory")) {
    if (dir->starts_with("-")) {
      sandbox.working_directory_optional = true;
      *dir = dir->substr(1);
    }
    if (!dir->starts_with("/")) throw SetupError("WorkingDirectory=" + *dir + " is not reproduced");
    sandbox.working_directory = *dir;
  } else {
    sandbox.working_directory = "/";
  }
  if (const std::optional<std::string> mask = service.last("UMask")) {
    sandbox.umask = octal("UMask", *mask);
  }
  sandbox.standard_input = service.value_or("StandardInput", "null");
  sandbox.standard_output = service.value_or("StandardOutput", "journal");
  sandbox.standard_error = service.value_or("StandardError", "inherit");
  sandbox.own_uts = service.flag("ProtectHostname");
  sandbox.no_new_privileges = service.flag("NoNewPrivileges");

  // CapabilityBoundingSet=: merged by OR, or by AND NOT with "~"; empty,
  // it is emptied, "~" alone fills it.
  std::optional<std::uint64_t> caps;
  for (std::string value : service.all("CapabilityBoundingSet")) {
    if (value.empty() || value == "~") {
      caps = value.empty() ? 0 : kAllCapabilities;
      continue;
    }
    const bool inverted = value.starts_with("~");
    if (inverted) value = value.substr(1);
    std::uint64_t bits = 0;
    for (const std::string& name : words(value)) bits |= capability_bit(name);
    caps = inverted ? caps.value_or(kAllCapabilities) & ~bits : caps.value_or(0) | bits;
  }
  sandbox.capabilities = caps.value_or(kAllCapabilities);
  const std::pair<const char*, const char*> dropped[] = {{"PrivateDevices", "mknod"},
                                                         {"PrivateDevices", "sys_rawio"},
                                                         {"ProtectKernelModules", "sys_module"},
                                                         {"ProtectKernelLogs", "syslog"},
                                                         {"ProtectClock", "sys_time"},
                                                         {"ProtectClock", "wake_alarm"}};
  for (const auto& [key, cap] : dropped) {
    if (service.flag(key)) sandbox.capabilities &= ~capability_bit(cap);
  }

  add_mounts(service, sandbox);
  add_environment(service, manager_env, sandbox);
  add_restrictions(service, sandbox.filters);
  add_syscall_filters(service, sandbox.filters);
  return sandbox;
}

// ---------------------------------------------------------------------------
// Setting it up.

// Whether `path` is `top` or lies below it, compared by components.
bool at_or_below(const fs::path& path, const fs::path& top) {
  const auto [end, _] = std::mismatch(top.begin(), top.end(), path.begin(), path.end());
  return end == top.end();
}

// The mount points at and below `top`, as this namespace has them.
std::vector<fs::path> mount_points_below(const fs::path& top) {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<fs::path> found;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    // Blanks and the like are written as octal escapes.
    std::string decoded;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    if (at_or_below(decoded, top)) found.push_back(decoded);
  }
  return found;
}

void set_attributes(const fs::path& path, unsigned flags, std::uint64_t set, std::uint64_t clear) {
  mount_attr attr{};
  attr.attr_set = set;
  attr.attr_clr = clear;
  if (::mount_setattr(AT_FDCWD, path.c_str(), flags, &attr, sizeof attr) != 0) {
    throw SetupError(errno_text("cannot change the mount at " + path.string()));
  }
}

void bind(const fs::path& from, const fs::path& to) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    throw SetupError(errno_text("cannot bind " + from.string() + " to " + to.string()));
  }
}

// A tmpfs of the helper's own while it lives, stacked over /tmp (whatever
// /tmp is at that moment) and taken off again: the source of inaccessible
// files and of the private /dev.
class Staging {
 public:
  Staging() {
    if (::mount("unit-sandbox", kPath, "tmpfs", MS_NOSUID, "mode=0755") != 0) {
      throw SetupError(errno_text("cannot mount a tmpfs for setting up"));
    }
  }
  ~Staging() {
    if (mounted_) ::umount2(kPath, MNT_DETACH);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  fs::path path() const { return kPath; }
  // Moves the tmpfs, with what is mounted in it, to `to`.
  void move_to(const fs::path& to) {
    if (::mount(kPath, to.c_str(), nullptr, MS_MOVE, nullptr) != 0) {
      throw SetupError(errno_text("cannot move the new " + to.string() + " in place"));
    }
    mounted_ = false;
  }

 private:
  static constexpr const char* kPath = "/tmp";
  bool mounted_ = true;
};

void make_inaccessible(const fs::path& path) {
  const Staging staging;
  const fs::path empty = staging.path() / "inaccessible";
  if (fs::is_directory(path)) {
    if (::mkdir(empty.c_str(), 0) != 0) throw SetupError(errno_text("mkdir " + empty.string()));
  } else {
    const int fd = ::open(empty.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    if (fd < 0) throw SetupError(errno_text("cannot make " + empty.string()));
    ::close(fd);
  }
  ::chmod(empty.c_str(), 0);
  bind(empty, path);
  set_attributes(path, AT_RECURSIVE,
                 MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC, 0);
}

// /dev with the pseudo devices alone, read-only and noexec.
void make_private_dev() {
  Staging staging;
  const fs::path dev = staging.path();
  for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const fs::path to = dev / node;
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw SetupError(errno_text("cannot make " + to.string()));
    ::close(fd);
    bind(fs::path("/dev") / node, to);
  }
  for (const char* dir : {"pts", "shm", "mqueue", "hugepages"}) {
    if (!fs::is_directory(fs::path("/dev") / dir)) continue;
    fs::create_directory(dev / dir);
    bind(fs::path("/dev") / dir, dev / dir);
  }
  const std::pair<const char*, const char*> links[] = {{"ptmx", "pts/ptmx"},
                                                       {"fd", "/proc/self/fd"},
                                                       {"stdin", "/proc/self/fd/0"},
                                                       {"stdout", "/proc/self/fd/1"},
                                                       {"stderr", "/proc/self/fd/2"}};
  for (const auto& [name, target] : links) fs::create_symlink(target, dev / name);
  ::chmod(dev.c_str(), 0755);
  if (::mount(nullptr, dev.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NOEXEC | MS_STRICTATIME,
              "mode=0755") != 0) {
    throw SetupError(errno_text("cannot set the private /dev's flags"));
  }
  staging.move_to("/dev");
  set_attributes("/dev", 0, MOUNT_ATTR_RDONLY, 0);
}

void mount_step(const MountStep& step) {
  const fs::path& path = step.path;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec)) && step.kind != MountKind::kPrivateDev) {
    if (step.optional) return;
    throw SetupError(path.string() + " does not exist");
  }
  switch (step.kind) {
    case MountKind::kReadOnly: {
      // Every mount at and below the path; for "/", all but the kernel's
      // interfaces, which ProtectSystem=strict leaves to the settings of
      // their own.
      const fs::path real = fs::canonical(path);
      if (real != "/") bind(real, real);
      for (const fs::path& point : mount_points_below(real)) {
        if (real == "/" && (at_or_below(point, "/dev") || at_or_below(point, "/proc") ||
                            at_or_below(point, "/sys"))) {
          continue;
        }
        mount_attr attr{};
        attr.attr_set = MOUNT_ATTR_RDONLY;
        // A mount point hidden by a later mount is out of reach, and harmless.
        if (::mount_setattr(AT_FDCWD, point.c_str(), AT_SYMLINK_NOFOLLOW, &attr, sizeof attr) !=
                0 &&
            errno != ENOENT) {
          throw SetupError(errno_text("cannot make " + point.string() + " read-only"));
        }
      }
      return;
    }
    case MountKind::kReadWrite: {
      const fs::path real = fs::canonical(path);
      bind(real, real);
      set_attributes(real, AT_RECURSIVE, 0, MOUNT_ATTR_RDONLY);
      return;
    }
    case MountKind::kInaccessible:
      make_inaccessible(fs::canonical(path));
      return;
    case MountKind::kTmpfs:
      if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_STRICTATIME,
                  step.options.c_str()) != 0) {
        throw SetupError(errno_text("cannot mount a tmpfs at " + path.string()));
      }
      return;
    case MountKind::kPrivateDev:
      make_private_dev();
      return;
    case MountKind::kProc:
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  step.options.c_str()) != 0) {
        throw SetupError(errno_text("cannot mount /proc with " + step.options));
      }
      return;
  }
}

void open_on(int fd, const char* path) {
  const int opened = ::open(path, O_RDWR | O_CLOEXEC);
  if (opened < 0) throw SetupError(errno_text(std::string("cannot open ") + path));
  if (::dup2(opened, fd) < 0) throw SetupError(errno_text("dup2"));
  ::close(opened);
}

// Standard input, output and error as the unit says; the service manager's
// journal is this process's own stream.
void set_standard_streams(const Sandbox& sandbox) {
  const std::set<std::string> journal = {"journal", "kmsg", "journal+console", "kmsg+console",
                                         "inherit"};
  if (sandbox.standard_input != "null") {
    throw SetupError("StandardInput=" + sandbox.standard_input + " is not reproduced here");
  }
  open_on(STDIN_FILENO, "/dev/null");
  const std::pair<int, std::string> outputs[] = {{STDOUT_FILENO, sandbox.standard_output},
                                                 {STDERR_FILENO, sandbox.standard_error}};
  for (const auto& [fd, target] : outputs) {
    if (target == "null") {
      open_on(fd, "/dev/null");
    } else if (target == "inherit") {
      // Output inherits from input, error from output.
      if (::dup2(fd - 1, fd) < 0) throw SetupError(errno_text("dup2"));
    } else if (!journal.contains(target)) {
      throw SetupError("Standard output or error to " + target + " is not reproduced here");
    }
  }
}

[[noreturn]] void enter(const Sandbox& sandbox) {
  if (::unshare(CLONE_NEWNS | (sandbox.own_uts ? CLONE_NEWUTS : 0)) != 0) {
    throw SetupError(errno_text("unshare"));
  }
  // The namespace sees the mounts made outside later on; its own stay in it.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    throw SetupError(errno_text("cannot make the mounts private"));
  }
  for (const auto& [dir, mode] : sandbox.directories) {
    fs::create_directories(dir);
    if (::chmod(dir.c_str(), mode) != 0) throw SetupError(errno_text("chmod " + dir.string()));
  }
  for (const MountStep& step : sandbox.mounts) mount_step(step);

  ::umask(sandbox.umask);
  if (::chdir(sandbox.working_directory.c_str()) != 0 && !sandbox.working_directory_optional) {
    throw SetupError(errno_text("cannot change to " + sandbox.working_directory.string()));
  }
  set_standard_streams(sandbox);
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) throw SetupError(errno_text("close_range"));

  // setpriv drops the capabilities and sets no_new_privs, under the filters
  // already: it needs nothing they refuse.
  Strings argv = {"/usr/bin/setpriv"};
  std::string bounding = "-all";
  for (std::size_t i = 0; i < std::size(kCapabilities); ++i) {
    if ((sandbox.capabilities >> i) & 1) bounding += ",+" + std::string(kCapabilities[i]);
  }
  argv.insert(argv.end(), {"--bounding-set=" + bounding, "--inh-caps=-all", "--ambient-caps=-all"});
  if (sandbox.no_new_privileges) argv.push_back("--no-new-privs");
  argv.push_back("--");
  argv.insert(argv.end(), sandbox.argv.begin(), sandbox.argv.end());
  std::vector<char*> args, env;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : sandbox.environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  load_filters(sandbox.filters);
  ::execve(args[0], args.data(), env.data());
  throw SetupError(errno_text("cannot run " + argv[0]));
}

}  // namespace
}  // namespace unit_sandbox

int main(int argc, char** argv) {
  using namespace unit_sandbox;
  try {
    Strings drop_ins, manager_env, command;
    std::optional<fs::path> unit;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--drop-in" && i + 1 < argc) {
        drop_ins.push_back(argv[++i]);
      } else if (arg == "--setenv" && i + 1 < argc) {
        manager_env.push_back(argv[++i]);
      } else if (arg == "--") {
        command.assign(argv + i + 1, argv + argc);
        break;
      } else if (!unit && !arg.starts_with("-")) {
        unit = arg;
      } else {
        throw SetupError(
            "usage: unit_sandbox [--drop-in FILE]... [--setenv NAME=VALUE]... UNIT "
            "[-- COMMAND...]");
      }
    }
    if (!unit) throw SetupError("no unit file given");
    if (::geteuid() != 0) throw SetupError("needs root");
    Assignments assignments;
    read_service_section(*unit, assignments);
    for (const std::string& drop_in : drop_ins) read_service_section(drop_in, assignments);
    enter(sandbox_of(Service(std::move(assignments)), manager_env, command));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unit_sandbox: %s\n", e.what());
    return 125;
  }
}
