#include "app/config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "app/text_encoding.h"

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
    utf8 = system_text_to_utf8(text);
  } catch (const std::exception& e) {
    throw ConfigError(fmt::format("{}: {}", file, e.what()));
  }
  try {
    return nlohmann::json::parse(utf8);
  } catch (const nlohmann::json::parse_error& e) {
    throw ConfigError(fmt::format("{}: not valid JSON: {}", file, parse_problem(e)));
  }
}

void load_config() {
  const std::string file = CONFIG_FILE.string();
  std::ifstream in(CONFIG_FILE, std::ios::binary);
  if (!in) throw ConfigError(fmt::format("{}: cannot open: {}", file, std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ConfigError(fmt::format("{}: cannot read", file));
  in.close();
  stored_config() = parse_config(text, file);
}

bool validate_repo_config(const nlohmann::json& repo) {
  if (is_null(repo, "FILES_TO_BACKUP")) return false;
  if (is_null(repo, "RESTIC_PASSWORD")) return false;
  if (is_null(repo, "BACKUP_INTERVAL")) return false;
  const nlohmann::json& backend = required(repo, "REPO_BACKEND");
  if (!is_valid_backend(backend)) return false;
  if (backend == "S3") {
    if (is_null(repo, "AWS_ACCESS_KEY_ID")) return false;
    if (is_null(repo, "AWS_SECRET_ACCESS_KEY")) return false;
  }
  if (backend == "REST") {
    if (is_null(repo, "REST_USER")) return false;
    if (is_null(repo, "REST_PASSWORD")) return false;
  }
  return true;
}

std::string as_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string repo_name(const nlohmann::json& repo) {
  return as_text(required(repo, "REPO_NAME"));
}

}  // namespace app
