#include "app/config/config.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/config/json_limits.h"
#include "json/bounded_json.h"
#include "os/regular_file.h"
#include "os/text_encoding.h"

namespace app {
namespace {

nlohmann::json& stored_config() {
  static nlohmann::json* value = new nlohmann::json;  // lives until the process ends
  return *value;
}

// nlohmann's parse messages end with the text last read, which may be part of
// a password; keep the position and the kind of error only.
std::string parse_problem(const nlohmann::json::parse_error& error) {
  std::string what = error.what();
  if (auto start = what.find("parse error"); start != std::string::npos) what.erase(0, start);
  if (auto cut = what.find("; last read:"); cut != std::string::npos) what.erase(cut);
  return what;
}

// Looks up a key that validation needs; absent is an error, null is a value.
const nlohmann::json& required(const nlohmann::json& repo, const char* key) {
  auto it = repo.find(key);
  if (it == repo.end()) throw ConfigError(fmt::format("key \"{}\" is missing", key));
  return *it;
}

bool is_null(const nlohmann::json& repo, const char* key) {
  return required(repo, key).is_null();
}

// A value shown in a message about the configuration: its JSON text, cut
// short when long.
std::string shown_value(const nlohmann::json& value) {
  constexpr std::size_t kMaxShown = 60;
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > kMaxShown) text = text.substr(0, kMaxShown) + "…";
  return text;
}

std::string backend_list() {
  std::string list;
  for (std::string_view backend : VALID_BACKENDS) {
    if (!list.empty()) list += ", ";
    list += backend;
  }
  return list;
}

bool is_valid_backend(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::find(VALID_BACKENDS.begin(), VALID_BACKENDS.end(), text) != VALID_BACKENDS.end();
}

}  // namespace

const nlohmann::json& config() {
  return stored_config();
}

nlohmann::json parse_config(std::string_view text, std::string_view file) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw ConfigError(fmt::format("{}: starts with a byte order mark; save it without one", file));
  }
  std::string utf8;
  try {
    utf8 = os::system_text_to_utf8(text);
  } catch (const std::exception& e) {
    throw ConfigError(fmt::format("{}: {}", file, e.what()));
  }
  try {
    return bounded_json::parse(utf8, kMaxJsonDepth);
  } catch (const bounded_json::TooDeepError& e) {
    throw ConfigError(fmt::format("{}: {}", file, e.what()));
  } catch (const nlohmann::json::parse_error& e) {
    throw ConfigError(fmt::format("{}: not valid JSON: {}", file, parse_problem(e)));
  } catch (const nlohmann::json::out_of_range&) {
    throw ConfigError(fmt::format("{}: holds a number too large to be used", file));
  }
}

nlohmann::json read_config_file(const std::filesystem::path& file) {
  const std::string name = file.string();
  std::string text;
  try {
    text = os::read_regular_file(file, kMaxConfigSize);
  } catch (const os::FileError& e) {
    throw ConfigError(fmt::format("{}: {}", name, e.what()));
  }
  return parse_config(text, name);
}

void load_config() {
  stored_config() = read_config_file(CONFIG_FILE);
}

std::string repo_config_problem(const nlohmann::json& repo) {
  auto null_key = [&](const char* key) -> std::string {
    return is_null(repo, key) ? fmt::format("{}: is null", key) : std::string();
  };
  for (const char* key : {"FILES_TO_BACKUP", "RESTIC_PASSWORD", "BACKUP_INTERVAL"}) {
    if (std::string problem = null_key(key); !problem.empty()) return problem;
  }
  const nlohmann::json& backend = required(repo, "REPO_BACKEND");
  if (!is_valid_backend(backend)) {
    return fmt::format("REPO_BACKEND: {} is not one of {}", shown_value(backend), backend_list());
  }
  if (backend == "S3") {
    for (const char* key : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}) {
      if (std::string problem = null_key(key); !problem.empty()) return problem;
    }
  }
  if (backend == "REST") {
    for (const char* key : {"REST_USER", "REST_PASSWORD"}) {
      if (std::string problem = null_key(key); !problem.empty()) return problem;
    }
  }
  return {};
}

bool validate_repo_config(const nlohmann::json& repo) {
  return repo_config_problem(repo).empty();
}

std::string as_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string repo_name(const nlohmann::json& repo) {
  return as_text(required(repo, "REPO_NAME"));
}

}  // namespace app
