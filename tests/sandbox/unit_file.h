#pragma once

// tests/sandbox/unit_sandbox's reading of a unit file: the [Service]
// assignments of the unit and its drop-ins, each setting one it knows
// (kSettings), and the values as systemd takes them. Also its few helpers: the
// error every setup failure raises, and running a tool of the machine for its
// output.

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace unit_sandbox {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Anything that keeps the sandbox from being set up as the unit says.
struct SetupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// ---------------------------------------------------------------------------
// The unit file.

// What the unit says of a [Service] setting, and what this program makes of it.
enum class Kind {
  kReproduced,
  kManager,        // the service manager's, not the sandbox's: the test plays that part
  kNotReproduced,  // part of the sandbox, but not reproducible here: `why`
};

struct Setting {
  std::string_view name;
  Kind kind;
  std::string_view why = {};
};

inline constexpr Setting kSettings[] = {
    {"ExecStart", Kind::kReproduced},
    {"WorkingDirectory", Kind::kReproduced},
    {"Environment", Kind::kReproduced},
    {"UMask", Kind::kReproduced},
    {"StandardInput", Kind::kReproduced},
    {"StandardOutput", Kind::kReproduced},
    {"StandardError", Kind::kReproduced},
    {"CacheDirectory", Kind::kReproduced},
    {"CacheDirectoryMode", Kind::kReproduced},
    {"StateDirectory", Kind::kReproduced},
    {"StateDirectoryMode", Kind::kReproduced},
    {"LogsDirectory", Kind::kReproduced},
    {"LogsDirectoryMode", Kind::kReproduced},
    {"CapabilityBoundingSet", Kind::kReproduced},
    {"NoNewPrivileges", Kind::kReproduced},
    {"ProtectSystem", Kind::kReproduced},
    {"ProtectHome", Kind::kReproduced},
    {"ReadWritePaths", Kind::kReproduced},
    {"ReadOnlyPaths", Kind::kReproduced},
    {"InaccessiblePaths", Kind::kReproduced},
    {"PrivateTmp", Kind::kReproduced},
    {"PrivateMounts", Kind::kReproduced},
    {"PrivateDevices", Kind::kReproduced},
    {"ProtectKernelTunables", Kind::kReproduced},
    {"ProtectKernelModules", Kind::kReproduced},
    {"ProtectKernelLogs", Kind::kReproduced},
    {"ProtectControlGroups", Kind::kReproduced},
    {"ProtectClock", Kind::kReproduced},
    {"ProtectHostname", Kind::kReproduced},
    // A procfs instance of its own with hidepid=; it hides nothing from a
    // service that runs as root, as systemd.exec(5) says.
    {"ProtectProc", Kind::kReproduced},
    {"RestrictSUIDSGID", Kind::kReproduced},
    {"LockPersonality", Kind::kReproduced},
    {"RestrictRealtime", Kind::kReproduced},
    {"RestrictNamespaces", Kind::kReproduced},
    {"MemoryDenyWriteExecute", Kind::kReproduced},
    {"SystemCallArchitectures", Kind::kReproduced},
    {"SystemCallFilter", Kind::kReproduced},
    {"SystemCallErrorNumber", Kind::kReproduced},
    {"RestrictAddressFamilies", Kind::kReproduced},
    {"RemoveIPC", Kind::kNotReproduced,
     "it removes the IPC objects of the service's user once the service has stopped, and never "
     "those of root"},
    {"Type", Kind::kManager},
    {"NotifyAccess", Kind::kManager},
    {"KillMode", Kind::kManager},
    {"TimeoutStartSec", Kind::kManager},
    {"TimeoutStopSec", Kind::kManager},
    {"Restart", Kind::kManager},
    {"RestartSec", Kind::kManager},
};
// Not reproduced either, as they act through the control group's device
// controller: the DevicePolicy=closed that PrivateDevices= implies and the
// DeviceAllow=char-rtc of ProtectClock=. The private /dev holds none of the
// devices they would deny.

// A unit's [Service] assignments, in the order of the files and lines.
using Assignments = std::vector<std::pair<std::string, std::string>>;

inline std::string trimmed(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

inline void read_service_section(const fs::path& file, Assignments& into) {
  std::ifstream in(file);
  if (!in) throw SetupError(errno_text("cannot read " + file.string()));
  std::string section;
  std::string line;
  std::string pending;  // a line continued with a backslash
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\\') {
      pending += line.substr(0, line.size() - 1) + " ";
      continue;
    }
    const std::string text = trimmed(pending + line);
    pending.clear();
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    if (text.front() == '[' && text.back() == ']') {
      section = text.substr(1, text.size() - 2);
      continue;
    }
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
      throw SetupError(file.string() + ": a line that is no assignment: " + text);
    }
    if (section == "Service") {
      into.emplace_back(trimmed(text.substr(0, equals)), trimmed(text.substr(equals + 1)));
    }
  }
}

// Words as systemd splits a list: at blanks, with quotes holding blanks.
inline Strings words(std::string_view text) {
  Strings found;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && i + 1 < text.size()) {
        word += text[++i];
      } else {
        word += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) found.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '\\' && i + 1 < text.size()) {
      word += text[++i];
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quote != 0) throw SetupError("an unclosed quote in: " + std::string(text));
  if (in_word) found.push_back(word);
  return found;
}

// The [Service] settings, read as systemd reads them: a setting given once
// takes its last value, a list setting adds each assignment's words to the
// earlier ones, and an empty assignment empties the list.
class Service {
 public:
  explicit Service(Assignments assignments) : assignments_(std::move(assignments)) {
    for (const auto& [key, value] : assignments_) {
      const auto known = std::find_if(std::begin(kSettings), std::end(kSettings),
                                      [&](const Setting& s) { return s.name == key; });
      if (known == std::end(kSettings)) {
        throw SetupError(
            "the unit sets " + key + "=, which this sandbox does not know: " +
            "reproduce it in tests/sandbox (kSettings, unit_file.h), or say there why it "
            "cannot be");
      }
    }
  }

  std::optional<std::string> last(std::string_view key) const {
    std::optional<std::string> value;
    for (const auto& [k, v] : assignments_) {
      if (k == key) value = v;
    }
    return value;
  }
  Strings all(std::string_view key) const {
    Strings found;
    for (const auto& [k, v] : assignments_) {
      if (k == key) found.push_back(v);
    }
    return found;
  }
  // The assignments since the last empty one.
  Strings values(std::string_view key) const {
    Strings found;
    for (const auto& [k, v] : assignments_) {
      if (k != key) continue;
      if (v.empty()) {
        found.clear();
      } else {
        found.push_back(v);
      }
    }
    return found;
  }
  Strings list(std::string_view key) const {
    Strings found;
    for (const std::string& value : values(key)) {
      for (std::string& word : words(value)) found.push_back(std::move(word));
    }
    return found;
  }
  bool flag(std::string_view key) const {
    const std::optional<std::string> value = last(key);
    if (!value || value->empty()) return false;
    static const std::set<std::string> yes = {"1", "yes", "y", "true", "t", "on"};
    static const std::set<std::string> no = {"0", "no", "n", "false", "f", "off"};
    if (yes.contains(*value)) return true;
    if (no.contains(*value)) return false;
    throw SetupError(std::string(key) + "=" + *value + " is no boolean");
  }
  std::string value_or(std::string_view key, std::string fallback) const {
    const std::optional<std::string> value = last(key);
    return value && !value->empty() ? *value : fallback;
  }

 private:
  Assignments assignments_;
};

inline unsigned octal(const std::string& key, const std::string& text) {
  std::size_t used = 0;
  const unsigned long value = std::stoul(text, &used, 8);
  if (used != text.size() || value > 07777) throw SetupError(key + "=" + text + " is no mode");
  return static_cast<unsigned>(value);
}

// ---------------------------------------------------------------------------
// Running a tool of the machine to its end.

inline std::string output_of(const Strings& argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw SetupError(errno_text("pipe"));
  const pid_t pid = ::fork();
  if (pid < 0) throw SetupError(errno_text("fork"));
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw SetupError(argv[0] + " " + argv[1] + " failed");
  }
  return out;
}

}  // namespace unit_sandbox
