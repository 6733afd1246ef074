// morvane-check: checks a Morvane installation's configuration the way the
// program takes it (see cli.cpp for the command line). Prints one line per
// finding and a result line on standard output; exit status 0 when every
// repository entry is usable and every check asked for passed, 1 otherwise,
// 2 for a wrong command line.

#include <clocale>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/config/config.h"
#include "app/config/settings.h"
#include "app/config/startup_rules.h"
#include "log/log.h"
#include "tools/morvane-check/cli.h"
#include "tools/morvane-check/config_check.h"
#include "tools/morvane-check/deployment_check.h"
#include "tools/morvane-check/engine_check.h"
#include "tools/morvane-check/path_check.h"
#include "tools/morvane-check/report.h"
#include "tools/morvane-check/system.h"

namespace {

namespace fs = std::filesystem;
using namespace morvane_check;

void warn_if_readable_by_others(const fs::path& file, std::string_view where, Report& report) {
  // As the program: on Windows file modes do not say who may read.
  if (app::ON_WINDOWS) return;
  std::error_code ec;
  const fs::perms perms = fs::status(file, ec).permissions();
  if (!ec && (perms & (fs::perms::group_read | fs::perms::others_read)) != fs::perms::none) {
    report.warning(where,
                   "the file is readable by group or others, and it holds the repository "
                   "passwords: make it readable by the program's account only (chmod 600)");
  }
}

std::string result_line(const ConfigOutcome& outcome, bool config_read, std::size_t usable) {
  if (!config_read || outcome.startup_fails) return "result: start-up fails; no backup runs";
  if (outcome.entries == 0) return "result: no repository entry; no backup runs";
  return fmt::format("result: {} of {} entries usable", usable, outcome.entries);
}

int check(const Options& options) {
  Report report([](const Finding& finding) { logging::print_line(Report::line(finding)); });
  // Paths given on the command line are taken from the directory the tool
  // was started in; the program's own paths from its working directory.
  const fs::path config = options.config ? fs::absolute(*options.config) : app::CONFIG_FILE;
  std::optional<fs::path> deployment_file;
  if (options.deployment_file) deployment_file = fs::absolute(*options.deployment_file);
  if (options.workdir) {
    std::error_code ec;
    fs::current_path(*options.workdir, ec);
    if (ec) {
      report.error(
          "", fmt::format("cannot work in \"{}\": {}", options.workdir->string(), ec.message()));
      return 1;
    }
  }
  const std::string file = config.string();
  report.note(file, fmt::format("the configuration of the program started in {}",
                                fs::current_path().string()));

  ConfigOutcome outcome;
  nlohmann::json cfg;
  bool config_read = false;
  try {
    cfg = app::read_config_file(config);
    config_read = true;
  } catch (const app::ConfigError& e) {
    report.error("", fmt::format("start-up fails: {}", e.what()));
  }
  if (config_read) {
    warn_if_readable_by_others(config, file, report);
    outcome = check_config(cfg, file, report);
    if (!outcome.startup_fails) {
      const nlohmann::json& repos = app::repository_entries(cfg, file);
      for (std::size_t index : outcome.usable) {
        report_backup_paths(repos[index], entry_label(repos[index], index), report);
      }
    }
    if (outcome.log_to_file) {
      if (const std::string problem = append_problem(app::LOG_FILE); !problem.empty()) {
        report.error(file, fmt::format("start-up fails: the log file {} cannot be opened: {}",
                                       app::LOG_FILE, problem));
        outcome.startup_fails = true;
      }
    }
  }

  // With --engine, an entry whose repository does not open is not usable.
  std::size_t usable = outcome.usable.size();
  if (options.engine) {
    try {
      if (check_engine(options.timeout, report) && config_read) {
        const nlohmann::json& repos = app::repository_entries(cfg, file);
        for (std::size_t index : outcome.usable) {
          const std::string where = entry_label(repos[index], index);
          if (!check_repository(repos[index], where, options.timeout, report)) --usable;
        }
      } else {
        usable = 0;
      }
    } catch (const std::exception& e) {
      report.error("engine", logging::describe(e));
      usable = 0;
    }
  }

  if (options.deployment) {
    try {
      check_deployment(deployment_file ? *deployment_file : default_deployment_file(),
                       options.test_mail, report);
    } catch (const std::exception& e) {
      report.error("deployment", logging::describe(e));
    }
  }

  logging::print_line(result_line(outcome, config_read, usable));
  return report.has_errors() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Options options;
  try {
    options = parse_command_line(args);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "morvane-check: %s\nTry 'morvane-check --help'.\n", e.what());
    return kUsageStatus;
  }
  if (options.text) {
    logging::print_raw(*options.text);
    return 0;
  }
  try {
    return check(options);
  } catch (const std::exception& e) {
    const std::string text =
        logging::to_system_encoding(fmt::format("morvane-check: {}\n", logging::describe(e)));
    std::fputs(text.c_str(), stderr);
    return 1;
  }
}
