#pragma once

// tests/sandbox/unit_sandbox's system call filters: what SystemCallFilter=,
// SystemCallErrorNumber=, SystemCallArchitectures=, RestrictAddressFamilies=,
// RestrictNamespaces=, MemoryDenyWriteExecute=, RestrictRealtime=,
// LockPersonality=, RestrictSUIDSGID= and the filters that PrivateDevices=,
// ProtectKernelModules=, ProtectKernelLogs=, ProtectKernelTunables=,
// ProtectClock= and ProtectHostname= imply make of a service's system calls,
// as libseccomp filters, one for each setting, in the order systemd 252
// loads them (src/core/execute.c, src/shared/seccomp-util.c): the
// SystemCallFilter= one last.

#include <errno.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "unit_file.h"

namespace unit_sandbox {

inline const std::map<std::string, int> kFamilies = {
    {"AF_UNIX", AF_UNIX},       {"AF_LOCAL", AF_LOCAL},
    {"AF_INET", AF_INET},       {"AF_INET6", AF_INET6},
    {"AF_NETLINK", AF_NETLINK}, {"AF_PACKET", AF_PACKET},
    {"AF_KEY", AF_KEY},         {"AF_BLUETOOTH", AF_BLUETOOTH},
    {"AF_ALG", AF_ALG},         {"AF_VSOCK", AF_VSOCK},
    {"AF_CAN", AF_CAN},         {"AF_TIPC", AF_TIPC},
    {"AF_XDP", AF_XDP},         {"AF_QIPCRTR", AF_QIPCRTR},
    {"AF_BRIDGE", AF_BRIDGE},
};

inline const std::map<std::string, unsigned long> kNamespaces = {
    {"cgroup", CLONE_NEWCGROUP}, {"ipc", CLONE_NEWIPC}, {"net", CLONE_NEWNET},
    {"mnt", CLONE_NEWNS},        {"pid", CLONE_NEWPID}, {"user", CLONE_NEWUSER},
    {"uts", CLONE_NEWUTS},
};
inline constexpr unsigned long kAllNamespaces = CLONE_NEWCGROUP | CLONE_NEWIPC | CLONE_NEWNET |
                                                CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWUSER |
                                                CLONE_NEWUTS;

inline int errno_number(const std::string& name) {
  if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) return std::stoi(name);
  for (int e = 1; e < 4096; ++e) {
    const char* known = ::strerrorname_np(e);
    if (known != nullptr && name == known) return e;
  }
  throw SetupError("unknown error name " + name);
}

// systemd's system call groups ("@system-service" and the groups it names).
class SyscallGroups {
 public:
  SyscallGroups() {
    std::istringstream text(
        output_of({"/usr/bin/systemd-analyze", "syscall-filter", "--no-pager"}));
    std::string line, group;
    while (std::getline(text, line)) {
      if (line.starts_with("@")) {
        group = trimmed(line);
      } else if (line.starts_with("    ") && !group.empty()) {
        const std::string item = trimmed(line);
        if (!item.starts_with("#")) groups_[group].push_back(item);
      } else {
        group.clear();
      }
    }
    if (!groups_.contains("@known")) throw SetupError("systemd-analyze lists no @known group");
  }

  // The system calls `name` stands for: itself, or a group's, expanded.
  std::set<std::string> expand(const std::string& name) const {
    std::set<std::string> calls;
    add(name, calls, 0);
    return calls;
  }

 private:
  void add(const std::string& name, std::set<std::string>& calls, int depth) const {
    if (!name.starts_with("@")) {
      calls.insert(name);
      return;
    }
    const auto group = groups_.find(name);
    if (group == groups_.end() || depth > 8) throw SetupError("unknown system call group " + name);
    for (const std::string& item : group->second) add(item, calls, depth + 1);
  }

  std::map<std::string, Strings> groups_;
};

// One system call filter, loaded as systemd loads it: a filter of its own
// that lets through whatever it does not name.
struct Filter {
  std::string setting;  // for messages
  std::function<void(scmp_filter_ctx)> rules;
  std::uint32_t default_action = SCMP_ACT_ALLOW;
};

inline void add_rule(scmp_filter_ctx ctx, std::uint32_t action, const std::string& call,
                     std::vector<scmp_arg_cmp> compare = {}) {
  const int number = ::seccomp_syscall_resolve_name(call.c_str());
  if (number == __NR_SCMP_ERROR) return;  // not a system call of this architecture
  const int r = ::seccomp_rule_add_array(ctx, action, number, static_cast<unsigned>(compare.size()),
                                         compare.data());
  if (r < 0 && r != -EDOM) {
    throw SetupError("cannot filter " + call + ": " + std::strerror(-r));
  }
}

// SystemCallFilter= and SystemCallErrorNumber=, with the groups that other
// settings deny besides.
inline void add_syscall_filters(const Service& service, std::vector<Filter>& filters) {
  const Strings assignments = service.values("SystemCallFilter");
  const std::string error_number = service.value_or("SystemCallErrorNumber", "kill");
  const std::uint32_t refuse =
      error_number == "kill"
          ? SCMP_ACT_KILL_PROCESS
          : SCMP_ACT_ERRNO(static_cast<std::uint16_t>(errno_number(error_number)));
  std::optional<SyscallGroups> groups;
  if (!assignments.empty() || service.flag("PrivateDevices") ||
      service.flag("ProtectKernelModules") || service.flag("ProtectClock")) {
    groups.emplace();
  }
  std::set<std::string> denied;
  const std::pair<const char*, const char*> implied[] = {
      {"PrivateDevices", "@raw-io"},       {"ProtectKernelModules", "@module"},
      {"ProtectClock", "@clock"},          {"ProtectKernelLogs", "syslog"},
      {"ProtectHostname", "sethostname"},  {"ProtectHostname", "setdomainname"},
      {"ProtectKernelTunables", "_sysctl"}};
  for (const auto& [key, calls] : implied) {
    if (!service.flag(key)) continue;
    for (const std::string& call :
         calls[0] == '@' ? groups->expand(calls) : std::set<std::string>{calls}) {
      denied.insert(call);
    }
  }
  if (!denied.empty()) {
    filters.push_back({"PrivateDevices, ProtectKernel*, ProtectClock, ProtectHostname",
                       [denied](scmp_filter_ctx ctx) {
                         for (const std::string& call : denied) {
                           add_rule(ctx, SCMP_ACT_ERRNO(EPERM), call);
                         }
                       }});
  }
  // The SystemCallFilter= one comes last, as under systemd: it refuses
  // seccomp(), which loading a further filter needs.
  if (!assignments.empty()) {
    // The first assignment decides between a list of what is allowed and
    // one of what is denied; later ones add to it or take from it.
    std::optional<bool> allow_list;
    std::map<std::string, std::uint32_t> listed;  // call -> action when denied
    for (std::string value : assignments) {
      const bool inverted = value.starts_with("~");
      if (inverted) value = value.substr(1);
      if (!allow_list) allow_list = !inverted;
      for (const std::string& item : words(value)) {
        const std::size_t colon = item.find(':');
        std::uint32_t action = refuse;
        if (colon != std::string::npos) {
          const std::string e = item.substr(colon + 1);
          action = e == "kill" ? SCMP_ACT_KILL_PROCESS
                               : SCMP_ACT_ERRNO(static_cast<std::uint16_t>(errno_number(e)));
        }
        for (const std::string& call : groups->expand(item.substr(0, colon))) {
          if (inverted == !*allow_list) {
            listed[call] = action;
          } else {
            listed.erase(call);
          }
        }
      }
    }
    if (*allow_list) {
      // A known call that is not allowed fails with the error number, one
      // unknown to systemd (newer than it) with ENOSYS, so that a C library
      // falls back to an older call.
      const std::set<std::string> known = groups->expand("@known");
      filters.push_back({"SystemCallFilter",
                         [listed, known, refuse](scmp_filter_ctx ctx) {
                           for (const std::string& call : known) {
                             if (!listed.contains(call)) add_rule(ctx, refuse, call);
                           }
                           for (const auto& entry : listed) {
                             add_rule(ctx, SCMP_ACT_ALLOW, entry.first);
                           }
                         },
                         SCMP_ACT_ERRNO(ENOSYS)});
    } else {
      filters.push_back({"SystemCallFilter", [listed](scmp_filter_ctx ctx) {
                           for (const auto& [call, action] : listed) {
                             add_rule(ctx, action, call);
                           }
                         }});
    }
  }
}

// The other settings that systemd makes system call filters of, each its own.
inline void add_restrictions(const Service& service, std::vector<Filter>& filters) {
  const Strings architectures = service.list("SystemCallArchitectures");
  if (!architectures.empty()) {
    if (architectures != Strings{"native"}) {
      throw SetupError("SystemCallArchitectures= other than native is not reproduced here");
    }
    // A filter that names no call but only the native architecture: any
    // other one (x86's, x32's) ends the process.
    filters.push_back(
        {"SystemCallArchitectures", [](scmp_filter_ctx ctx) {
           if (::seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0) {
             throw SetupError("cannot refuse other architectures");
           }
         }});
  }

  const Strings families = service.values("RestrictAddressFamilies");
  if (!families.empty()) {
    std::optional<bool> allow_list;
    std::set<int> listed;
    for (std::string value : families) {
      const bool inverted = value.starts_with("~");
      if (inverted) value = value.substr(1);
      if (!allow_list) allow_list = !inverted;
      for (const std::string& name : words(value)) {
        if (name == "none") continue;
        const auto family = kFamilies.find(name);
        if (family == kFamilies.end()) throw SetupError("unknown address family " + name);
        if (inverted == !*allow_list) {
          listed.insert(family->second);
        } else {
          listed.erase(family->second);
        }
      }
    }
    const bool allow = *allow_list;
    filters.push_back({"RestrictAddressFamilies", [listed, allow](scmp_filter_ctx ctx) {
                         const std::uint32_t refuse = SCMP_ACT_ERRNO(EAFNOSUPPORT);
                         for (int family = 0; family < AF_MAX; ++family) {
                           if (listed.contains(family) != allow) {
                             add_rule(ctx, refuse, "socket",
                                      {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family))});
                           }
                         }
                         if (allow) {
                           add_rule(ctx, refuse, "socket", {SCMP_A0(SCMP_CMP_GE, AF_MAX)});
                         }
                       }});
  }

  const Strings namespaces = service.values("RestrictNamespaces");
  if (!namespaces.empty()) {
    std::optional<unsigned long> retain;
    for (std::string value : namespaces) {
      if (value == "yes" || value == "true" || value == "1") {
        retain = 0;
        continue;
      }
      if (value == "no" || value == "false" || value == "0") {
        retain = kAllNamespaces;
        continue;
      }
      const bool inverted = value.starts_with("~");
      if (inverted) value = value.substr(1);
      unsigned long flags = 0;
      for (const std::string& name : words(value)) {
        const auto known = kNamespaces.find(name);
        if (known == kNamespaces.end()) throw SetupError("unknown namespace type " + name);
        flags |= known->second;
      }
      retain = inverted ? (retain.value_or(kAllNamespaces) & ~flags) : (retain.value_or(0) | flags);
    }
    const unsigned long kept = *retain;
    if (kept != kAllNamespaces) {
      filters.push_back({"RestrictNamespaces", [kept](scmp_filter_ctx ctx) {
                           const std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
                           if (kept == 0) {
                             add_rule(ctx, refuse, "setns");
                           } else {
                             add_rule(ctx, refuse, "setns", {SCMP_A1(SCMP_CMP_EQ, 0)});
                           }
                           for (const auto& entry : kNamespaces) {
                             const unsigned long f = entry.second;
                             if ((kept & f) == f) continue;
                             add_rule(ctx, refuse, "unshare", {SCMP_A0(SCMP_CMP_MASKED_EQ, f, f)});
                             add_rule(ctx, refuse, "clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, f, f)});
                             if (kept != 0) {
                               add_rule(ctx, refuse, "setns", {SCMP_A1(SCMP_CMP_MASKED_EQ, f, f)});
                             }
                           }
                           // clone3() hands its flags over in memory a
                           // filter cannot read: it fails as on a kernel
                           // without it, and the C library uses clone().
                           add_rule(ctx, SCMP_ACT_ERRNO(ENOSYS), "clone3");
                         }});
    }
  }

  if (service.flag("MemoryDenyWriteExecute")) {
    filters.push_back(
        {"MemoryDenyWriteExecute", [](scmp_filter_ctx ctx) {
           const std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
           const unsigned wx = PROT_WRITE | PROT_EXEC;
           add_rule(ctx, refuse, "mmap", {SCMP_A2(SCMP_CMP_MASKED_EQ, wx, wx)});
           add_rule(ctx, refuse, "mprotect", {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC)});
           add_rule(ctx, refuse, "pkey_mprotect",
                    {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC)});
           add_rule(ctx, refuse, "shmat", {SCMP_A2(SCMP_CMP_MASKED_EQ, SHM_EXEC, SHM_EXEC)});
         }});
  }

  if (service.flag("RestrictRealtime")) {
    filters.push_back(
        {"RestrictRealtime", [](scmp_filter_ctx ctx) {
           // SCHED_OTHER, SCHED_BATCH and SCHED_IDLE stay.
           const std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
           const unsigned mask = ~static_cast<unsigned>(SCHED_RESET_ON_FORK);
           for (int policy : {SCHED_FIFO, SCHED_RR, 4}) {
             add_rule(ctx, refuse, "sched_setscheduler",
                      {SCMP_A1(SCMP_CMP_MASKED_EQ, mask, static_cast<scmp_datum_t>(policy))});
           }
           add_rule(ctx, refuse, "sched_setscheduler", {SCMP_A1(SCMP_CMP_GT, SCHED_IDLE)});
         }});
  }

  if (service.flag("LockPersonality")) {
    filters.push_back({"LockPersonality", [](scmp_filter_ctx ctx) {
                         // The default persona, PER_LINUX, and nothing else.
                         add_rule(ctx, SCMP_ACT_ERRNO(EPERM), "personality",
                                  {SCMP_A0(SCMP_CMP_NE, 0)});
                       }});
  }

  if (service.flag("RestrictSUIDSGID")) {
    filters.push_back(
        {"RestrictSUIDSGID", [](scmp_filter_ctx ctx) {
           const std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
           for (const unsigned bit : {S_ISUID, S_ISGID}) {
             const scmp_arg_cmp a1 = SCMP_A1(SCMP_CMP_MASKED_EQ, bit, bit);
             const scmp_arg_cmp a2 = SCMP_A2(SCMP_CMP_MASKED_EQ, bit, bit);
             const scmp_arg_cmp a3 = SCMP_A3(SCMP_CMP_MASKED_EQ, bit, bit);
             for (const char* call : {"chmod", "fchmod", "mkdir", "mknod", "creat"}) {
               add_rule(ctx, refuse, call, {a1});
             }
             for (const char* call : {"fchmodat", "mkdirat", "mknodat"}) {
               add_rule(ctx, refuse, call, {a2});
             }
             for (const unsigned create : {unsigned{O_CREAT}, unsigned{__O_TMPFILE}}) {
               add_rule(ctx, refuse, "open", {SCMP_A1(SCMP_CMP_MASKED_EQ, create, create), a2});
               add_rule(ctx, refuse, "openat", {SCMP_A2(SCMP_CMP_MASKED_EQ, create, create), a3});
             }
           }
           // openat2() hands its mode over in memory.
           add_rule(ctx, SCMP_ACT_ERRNO(ENOSYS), "openat2");
         }});
  }
}

inline void load_filters(const std::vector<Filter>& filters) {
  for (const Filter& filter : filters) {
    scmp_filter_ctx ctx = ::seccomp_init(filter.default_action);
    if (ctx == nullptr) throw SetupError("seccomp_init failed");
    try {
      // Calls of another architecture pass this filter; SystemCallArchitectures=
      // has its own.
      if (::seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW) != 0 ||
          ::seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0) != 0) {
        throw SetupError("cannot set up the filter of " + filter.setting);
      }
      filter.rules(ctx);
      const int r = ::seccomp_load(ctx);
      if (r != 0)
        throw SetupError("cannot load the filter of " + filter.setting + ": " + std::strerror(-r));
    } catch (...) {
      ::seccomp_release(ctx);
      throw;
    }
    ::seccomp_release(ctx);
  }
}

}  // namespace unit_sandbox
