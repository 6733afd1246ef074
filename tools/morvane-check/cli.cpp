#include "tools/morvane-check/cli.h"

#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "app/config/identity.h"
#include "app/config/settings.h"

namespace morvane_check {
namespace {

constexpr std::string_view kHelp =
    "Usage: morvane-check [OPTIONS] [CONFIG]\n"
    "\n"
    "Checks Morvane's configuration the way the program's start-up takes it and\n"
    "says, for each repository entry, whether it gets its backup job and, if not,\n"
    "which key is wrong and why. Warns about keys that no part of the program\n"
    "reads, keys that every backup needs but start-up does not check, and a\n"
    "LOG_LEVEL that keeps the log on standard error because of its case. Secrets\n"
    "are never shown.\n"
    "\n"
    "  CONFIG             the configuration file (default: ../config.json, as the\n"
    "                     program reads it from its working directory)\n"
    "  --workdir DIR      check as the program started in DIR would run (default:\n"
    "                     the package's /var/lib/morvane/engine when it exists,\n"
    "                     else the current directory): the engine lies in DIR,\n"
    "                     the configuration and the log in its parent\n"
    "  --engine           also run the engine of the working directory and open\n"
    "                     each usable entry's repository with its password\n"
    "  --retention        also show, for each usable entry with a RETENTION policy,\n"
    "                     which snapshots the policy would remove now (the engine's\n"
    "                     forget --dry-run); nothing is removed\n"
    "  --timeout SECONDS  time limit of each engine run (default 60)\n"
    "  --deployment[=FILE]\n"
    "                     also check the deployment settings file (default: the\n"
    "                     installed program's deployment.json) and its CA files\n"
    "  --test-mail        with --deployment: send one test mail to destination\n"
    "  --status           instead of checking, report what the program recorded\n"
    "                     in ../state.json (from --workdir): one line as a\n"
    "                     monitoring plugin prints it, then a table per entry;\n"
    "                     exit status 0 OK, 1 WARNING (a partial snapshot or a\n"
    "                     failure), 2 CRITICAL (an entry overdue), 3 UNKNOWN (no\n"
    "                     state, or one that cannot be read)\n"
    "  --help             show this text\n"
    "  --version          show the version\n"
    "\n"
    "Exit status: 0 when every entry is usable and every check asked for passed,\n"
    "1 otherwise, 2 for a wrong command line.\n";

std::chrono::seconds parse_seconds(std::string_view text) {
  int seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || seconds < 1 ||
      seconds > 3600) {
    throw UsageError(
        fmt::format("--timeout: \"{}\" is not a number of seconds from 1 to 3600", text));
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

Options parse_command_line(const std::vector<std::string>& args) {
  Options options;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || arg.empty() || arg[0] != '-' || arg == "-") {
      if (options.config) throw UsageError(fmt::format("unexpected argument \"{}\"", arg));
      options.config = arg;
      continue;
    }
    const auto value = [&](std::string_view name) -> std::string {
      if (i + 1 >= args.size()) throw UsageError(fmt::format("{} needs a value", name));
      return args[++i];
    };
    if (arg == "--") {
      options_ended = true;
    } else if (arg == "--help" || arg == "-h") {
      options.text = std::string(kHelp);
      return options;
    } else if (arg == "--version") {
      options.text = fmt::format("morvane-check ({}) {}\n", app::APP_NAME, app::APP_VERSION);
      return options;
    } else if (arg == "--engine") {
      options.engine = true;
    } else if (arg == "--retention") {
      options.retention = true;
    } else if (arg == "--deployment") {
      options.deployment = true;
    } else if (arg.starts_with("--deployment=")) {
      options.deployment = true;
      options.deployment_file = arg.substr(std::string_view("--deployment=").size());
      if (options.deployment_file->empty()) throw UsageError("--deployment= needs a file");
    } else if (arg == "--test-mail") {
      options.deployment = true;
      options.test_mail = true;
    } else if (arg == "--status") {
      options.status = true;
    } else if (arg == "--workdir") {
      options.workdir = value(arg);
    } else if (arg.starts_with("--workdir=")) {
      options.workdir = arg.substr(std::string_view("--workdir=").size());
    } else if (arg == "--timeout") {
      options.timeout = parse_seconds(value(arg));
    } else if (arg.starts_with("--timeout=")) {
      options.timeout =
          parse_seconds(std::string_view(arg).substr(std::string_view("--timeout=").size()));
    } else {
      throw UsageError(fmt::format("unknown option {}", arg));
    }
  }
  if (options.status && (options.config || options.engine || options.deployment)) {
    throw UsageError("--status takes no configuration file and no other check, only --workdir");
  }
  return options;
}

}  // namespace morvane_check
