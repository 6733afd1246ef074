// The configuration file as start-up reads it: decoding, then the checks made
// before anything is scheduled. A file that cannot be used must end in
// ConfigError and nothing else.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/config.h"
#include "fuzz/fuzz_target.h"

namespace fuzz {
namespace {

constexpr std::string_view kFile = "config.json";

// A ConfigError names the file it is about.
void check_names_file(const app::ConfigError& error) {
  const std::string_view what = error.what();
  require(what.substr(0, kFile.size()) == kFile, "a configuration error does not name the file");
}

void check_entry(const nlohmann::json& entry) {
  try {
    (void)app::validate_repo_config(entry);
  } catch (const app::ConfigError&) {
    // An absent key: start-up reports the entry.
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
