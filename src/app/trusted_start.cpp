#include "app/trusted_start.h"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "app/backup/backup.h"
#include "app/config/config.h"
#include "app/config/deployment.h"
#include "app/config/identity.h"
#include "os/trusted_directory.h"

namespace app {

std::string untrusted_start_problem(const std::filesystem::path& path, bool directory,
                                    std::string_view role) {
  if (!os::runs_as_root()) return {};
  try {
    if (directory) {
      os::check_trusted_directory(path);
    } else {
      os::check_trusted_file(path);
    }
  } catch (const os::UntrustedDirectoryError& e) {
    std::string what = e.problem();
    if (what.starts_with("owned") || what.starts_with("writable")) what = "it is " + what;
    return fmt::format(
        "{} runs as root and does not take {} {}: {}. Another user could change it. Give it "
        "and every directory above it to root and take the write right from group and others "
        "(chown root; chmod go-w), or start {} elsewhere.",
        APP_NAME, role, path.string(), what, APP_NAME);
  } catch (const std::filesystem::filesystem_error&) {
    return {};  // missing or not what it should be: reading or running it says so
  }
  return {};
}

void check_start_files_trusted() {
  if (!os::runs_as_root()) return;
  auto require = [](const std::filesystem::path& path, bool directory, std::string_view role) {
    if (std::string problem = untrusted_start_problem(path, directory, role); !problem.empty()) {
      throw UntrustedStartError(problem);
    }
  };
  require(std::filesystem::current_path(), true, "the working directory");
  if (const auto engine = restic_binary()) require(*engine, false, "the engine");
  require(CONFIG_FILE, false, "the configuration");
  std::filesystem::path deployment;
  try {
    deployment = deployment_file();
  } catch (const std::exception&) {
    return;  // no executable directory: the update search and the mail say so
  }
  require(deployment, false, "the deployment settings");
}

}  // namespace app
