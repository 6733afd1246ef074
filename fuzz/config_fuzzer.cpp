// The configuration file as start-up reads it: decoding, then the checks made
// before anything is scheduled (LOG_LEVEL, and for each entry of REPOSITORIES
// that is an object its checks and its name). A file or an entry that cannot
// be used must end in ConfigError and nothing else. Beyond not crashing:
// errors name the file, nothing nested deeper than kMaxJsonDepth is decoded,
// LOG_LEVEL picks the log file exactly for its three texts, a problem names a
// null key or REPO_BACKEND only, and a text REPO_NAME comes back unchanged.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/config/config.h"
#include "app/config/json_limits.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/json_depth.h"

namespace fuzz {
namespace {

constexpr std::string_view kFile = "config.json";

// A ConfigError names the file it is about.
void check_names_file(const app::ConfigError& error) {
  const std::string_view what = error.what();
  require(what.substr(0, kFile.size()) == kFile, "a configuration error does not name the file");
}

// The problem repo_config_problem names: none, a key of the checks that is
// null in the entry, or REPO_BACKEND, the one key whose value may be shown.
void check_problem(const nlohmann::json& entry, const std::string& problem) {
  if (problem.empty() || problem.starts_with("REPO_BACKEND: ")) return;
  for (const char* key :
       {"FILES_TO_BACKUP", "RESTIC_PASSWORD", "BACKUP_INTERVAL", "AWS_ACCESS_KEY_ID",
        "AWS_SECRET_ACCESS_KEY", "REST_USER", "REST_PASSWORD"}) {
    if (problem == std::string(key) + ": is null") {
      require(entry.at(key).is_null(), "a problem names a key that is not null");
      return;
    }
  }
  require(false, "a problem other than a null key or REPO_BACKEND");
}

void check_entry(const nlohmann::json& entry) {
  try {
    const std::string problem = app::repo_config_problem(entry);
    check_problem(entry, problem);
    require(app::validate_repo_config(entry) == problem.empty(),
            "validate_repo_config disagrees with repo_config_problem");
  } catch (const app::ConfigError&) {
    // An absent key: start-up stops, naming the entry.
  }
  try {
    const std::string name = app::repo_name(entry);
    const auto it = entry.find("REPO_NAME");
    if (it->is_string()) require(name == it->get_ref<const std::string&>(), "REPO_NAME changed");
  } catch (const app::ConfigError&) {
    require(!entry.contains("REPO_NAME"), "repo_name refused an entry that has REPO_NAME");
  }
}

}  // namespace

void one_input(std::string_view data) {
  nlohmann::json config;
  try {
    config = app::parse_config(data, kFile);
  } catch (const app::ConfigError& e) {
    check_names_file(e);
    return;
  }
  require(nesting_depth(config) <= app::kMaxJsonDepth,
          "a configuration nested too deep was decoded");
  if (!config.is_object()) return;

  if (const auto it = config.find("LOG_LEVEL"); it != config.end()) {
    const app::LogChoice choice = app::log_choice(*it);
    const bool named = *it == "DEBUG" || *it == "INFO" || *it == "ERROR";
    require(choice.to_file == named, "LOG_LEVEL chose the wrong destination");
  }

  const auto repos = config.find("REPOSITORIES");
  if (repos == config.end() || !repos->is_array()) return;
  for (const nlohmann::json& entry : *repos) {
    if (entry.is_object()) check_entry(entry);
  }
}

}  // namespace fuzz
