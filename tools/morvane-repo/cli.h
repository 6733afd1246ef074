#pragma once

// The command line of morvane-repo: parsing into commands, the help texts,
// and the text printed after a command. Pure functions; thread-safe.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "tools/morvane-repo/repository.h"

namespace morvane_repo {

// The command line is wrong; the message says how.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Print `text` and exit with status 0: the help texts and --version.
struct HelpCommand {
  std::string text;
};
struct InitCommand {
  std::filesystem::path repo_dir;
  InitOptions options;
};
struct AddCommand {
  std::filesystem::path repo_dir;
  Release release;  // version taken from the archive's name when --version is absent
};
struct RefreshCommand {
  std::filesystem::path repo_dir;
  RefreshOptions options;
};
struct RotateCommand {
  std::filesystem::path repo_dir;
  RotateOptions options;
};
struct SignCommand {
  std::filesystem::path repo_dir;
  SignOptions options;
};
struct AdoptCommand {
  std::filesystem::path repo_dir;
  std::filesystem::path trusted_root;
};
struct StatusCommand {
  std::filesystem::path repo_dir;
};

using Command = std::variant<HelpCommand, InitCommand, AddCommand, RefreshCommand, RotateCommand,
                             SignCommand, AdoptCommand, StatusCommand>;

// `args` are the arguments after the program name. Throws UsageError.
[[nodiscard]] Command parse_command_line(const std::vector<std::string>& args);

// One line per role (version, expiry, key id prefix), then the releases,
// then the notes.
[[nodiscard]] std::string format_status(const RepositoryStatus& status);

// The expiry warnings, one "morvane-repo: warning: " line each, for standard error.
[[nodiscard]] std::string format_warnings(const RepositoryStatus& status);

}  // namespace morvane_repo
