#pragma once

// The command line of morvane-check. Pure; any thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane_check {

// The command line is wrong; the message says how.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  // Print this text and exit with status 0 instead of checking (--help,
  // --version).
  std::optional<std::string> text;
  std::optional<std::filesystem::path> config;   // default: ../config.json from workdir
  std::optional<std::filesystem::path> workdir;  // default: the current directory
  bool engine = false;
  bool retention = false;  // show what each entry's retention policy would remove now
  std::chrono::seconds timeout{60};
  bool deployment = false;
  std::optional<std::filesystem::path> deployment_file;  // default: beside the installed program
  bool test_mail = false;
  // Print the state's status as a monitoring plugin does instead of checking.
  bool status = false;
};

// `args` are the arguments after the program name. Throws UsageError.
[[nodiscard]] Options parse_command_line(const std::vector<std::string>& args);

// The exit status for a wrong command line.
inline constexpr int kUsageStatus = 2;

}  // namespace morvane_check
