// morvane-check: checks a Morvane installation's configuration the way the
// program takes it (see cli.cpp for the command line). Prints one line per
// finding and a result line on standard output; exit status 0 when every
// repository entry is usable and every check asked for passed, 1 otherwise,
// 2 for a wrong command line. With --status, the state's status and a
// monitoring plugin's exit status instead (0 to 3).

#include <chrono>
#include <clocale>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/config/config.h"
#include "app/config/settings.h"
#include "app/config/startup_rules.h"
#include "app/status/status_report.h"
#include "app/trusted_start.h"
#include "log/log.h"
#include "os/clock.h"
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

// The program's state file, from its working directory.
const fs::path kStateFile = "../state.json";
// A state file is a few lines per entry; anything this large is not one.
constexpr std::uintmax_t kMaxStateSize = 16 * 1024 * 1024;

// --status: the plugin line and the table; the exit status is the plugin's.
int status(const Options& options) {
  using app::status::StatusReport;
  if (options.workdir) {
    std::error_code ec;
    fs::current_path(*options.workdir, ec);
    if (ec) {
      const StatusReport report = app::status::unknown_report(fmt::format(
          "kann nicht in \"{}\" arbeiten: {}", options.workdir->string(), ec.message()));
      logging::print_line(report.first_line);
      return app::status::exit_code(report.status);
    }
  }
  const std::string file = app::path_text(fs::absolute(kStateFile).lexically_normal());
  const auto now = std::chrono::floor<std::chrono::seconds>(os::wall_clock_now());
  StatusReport report;
  std::error_code ec;
  const bool exists = fs::exists(kStateFile, ec);
  const std::uintmax_t size = exists ? fs::file_size(kStateFile, ec) : 0;
  if (ec) {
    report = app::status::unknown_report(
        fmt::format("Zustandsdatei {} nicht lesbar: {}", file, ec.message()));
  } else if (size > kMaxStateSize) {
    report = app::status::unknown_report(
        fmt::format("Zustandsdatei {} nicht lesbar: größer als 16 MiB", file));
  } else {
    std::optional<std::string> text;
    if (exists) {
      std::ifstream in(kStateFile, std::ios::binary);
      text.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) {
        report = app::status::unknown_report(fmt::format("Zustandsdatei {} nicht lesbar", file));
      }
    }
    if (report.first_line.empty()) report = app::status::status_report_from_file(text, file, now);
  }
  logging::print_line(report.first_line);
  if (!report.table.empty()) logging::print_raw(report.table);
  return app::status::exit_code(report.status);
}

int check(const Options& options) {
  Report report([](const Finding& finding) { logging::print_line(Report::line(finding)); });
  // Paths given on the command line are taken from the directory the tool
  // was started in; the program's own paths from its working directory.
  const fs::path config = options.config ? fs::absolute(*options.config) : app::CONFIG_FILE;
  std::optional<fs::path> deployment_file;
  if (options.deployment_file) deployment_file = fs::absolute(*options.deployment_file);
  std::optional<fs::path> workdir = options.workdir;
  if (!workdir) workdir = app::packaged_working_dir();
  if (workdir) {
    std::error_code ec;
    fs::current_path(*workdir, ec);
    if (ec) {
      report.error("", fmt::format("cannot work in \"{}\": {}", workdir->string(), ec.message()));
      return 1;
    }
  }
  const std::string file = config.string();
  report.note(file, fmt::format("the configuration of the program started in {}",
                                fs::current_path().string()));

  // What a start as root would refuse.
  bool untrusted = false;
  for (const auto& [path, directory, role] :
       {std::tuple{fs::current_path(), true, "the working directory"},
        std::tuple{config, false, "the configuration"}}) {
    if (const std::string problem = app::untrusted_start_problem(path, directory, role);
        !problem.empty()) {
      report.error(path.string(), "start-up fails: " + problem);
      untrusted = true;
    }
  }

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
  if (options.engine && untrusted) {
    report.error("engine", "not run: a start as root would refuse it (above)");
    usable = 0;
  } else if (options.engine) {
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

  if (options.retention && config_read) {
    try {
      const nlohmann::json& repos = app::repository_entries(cfg, file);
      for (std::size_t index : outcome.usable) {
        (void)check_retention(repos[index], entry_label(repos[index], index), options.timeout,
                              report);
      }
    } catch (const std::exception& e) {
      report.error("retention", logging::describe(e));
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
  if (options.status) {
    // A plugin's exit status even for what nothing above foresaw: UNKNOWN.
    try {
      return status(options);
    } catch (const std::exception& e) {
      logging::print_line(app::status::unknown_report(logging::describe(e)).first_line);
      return app::status::exit_code(app::status::CheckStatus::kUnknown);
    }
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
