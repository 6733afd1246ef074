// morvane-repo: publishes Morvane releases in a TUF repository. The command
// line is parsed in cli.cpp and carried out by repository.cpp; this file
// prints results and turns failures into a message on standard error and
// exit status 1.

#include <cstdio>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tools/morvane-repo/cli.h"
#include "tools/morvane-repo/repository.h"

namespace {

using namespace morvane_repo;

void print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
}

void print_status(const RepositoryStatus& status) {
  print(format_status(status));
  std::fflush(stdout);
  std::fputs(format_warnings(status).c_str(), stderr);
}

int run(const HelpCommand& help) {
  print(help.text);
  return 0;
}

int run(const InitCommand& init) {
  const RepositoryStatus status = init_repository(init.repo_dir, init.options, Clock::now());
  print(fmt::format("Created the repository {}\n", init.repo_dir.string()));
  print_status(status);
  return 0;
}

int run(const AddCommand& add) {
  const AddResult result = add_release(add.repo_dir, add.release, Clock::now());
  print(fmt::format("Published {} ({} bytes, sha256 {})\n", result.target_name,
                    result.digest.length, result.digest.sha256));
  if (!result.ships_root_json) {
    std::fputs(
        "morvane-repo: warning: the archive has no root.json at its top; an installation "
        "made from it cannot check for updates\n",
        stderr);
  }
  print_status(result.status);
  return 0;
}

int run(const RefreshCommand& refresh) {
  print_status(refresh_repository(refresh.repo_dir, refresh.options, Clock::now()));
  return 0;
}

int run(const RotateCommand& rotate) {
  print_status(rotate_keys(rotate.repo_dir, rotate.options, Clock::now()));
  return 0;
}

int run(const SignCommand& sign) {
  print_status(sign_root(sign.repo_dir, sign.options, Clock::now()));
  return 0;
}

int run(const AdoptCommand& adopt) {
  const AdoptResult result = adopt_repository(adopt.repo_dir, adopt.trusted_root, Clock::now());
  const std::string record = (adopt.repo_dir / "published.json").string();
  if (result.recorded_already) {
    print(fmt::format("{} holds this record already; nothing written\n", record));
  } else {
    const std::int64_t newest = result.status.roles.at(Role::kRoot).version;
    const std::string roots =
        newest == result.trusted_version
            ? fmt::format("root version {}", newest)
            : fmt::format("root versions {} to {}", result.trusted_version, newest);
    print(fmt::format("Wrote {}: {} and the files below, verified from {}\n", record, roots,
                      adopt.trusted_root.string()));
  }
  print_status(result.status);
  return 0;
}

int run(const StatusCommand& status) {
  print_status(repository_status(status.repo_dir, Clock::now()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    const Command command = parse_command_line(args);
    const int status = std::visit([](const auto& c) { return run(c); }, command);
    std::fflush(stdout);
    return status;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "morvane-repo: %s\nTry 'morvane-repo --help'.\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "morvane-repo: %s\n", e.what());
  }
  return 1;
}
