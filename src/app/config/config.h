#pragma once

// The configuration file "../config.json": read once at start, then only read.
// Values are looked up by key in the decoded JSON; there are no typed records.
//
// load_config() runs on the main thread before any other thread exists;
// config() may then be read from every thread without a lock.

#include <array>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app {

// A configuration that cannot be used. The message names the file, the entry
// and the key, never a value.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The accepted values of REPO_BACKEND, compared exactly.
inline constexpr std::array<std::string_view, 5> VALID_BACKENDS = {"LOCAL", "S3", "SFTP", "REST",
                                                                   "RCLONE"};

// The configuration file, relative to the working directory at start.
inline const std::filesystem::path CONFIG_FILE = "../config.json";

// Largest configuration file that is read.
inline constexpr std::size_t kMaxConfigSize = 4 * 1024 * 1024;

// The decoded configuration; an empty JSON value until load_config() ran.
[[nodiscard]] const nlohmann::json& config();

// Reads CONFIG_FILE and replaces the configuration with its content. Throws
// ConfigError when the file is missing, unreadable, not a regular file (a
// link to one is fine), larger than kMaxConfigSize, not decodable or not JSON.
void load_config();

// Reads and decodes a configuration file, the way load_config() reads
// CONFIG_FILE, without storing the result. Errors name `file` as given.
[[nodiscard]] nlohmann::json read_config_file(const std::filesystem::path& file);

// Decodes the text of a configuration file; `file` only names it in errors.
// A byte order mark is refused, like any other byte that is not JSON, and so
// are nesting deeper than kMaxJsonDepth and numbers out of range.
[[nodiscard]] nlohmann::json parse_config(std::string_view text, std::string_view file);

// True when the repository entry may be scheduled. Looks keys up in a fixed
// order and stops at the first failed check; a key that is looked up and
// absent throws ConfigError. Neither changes the entry nor logs.
[[nodiscard]] bool validate_repo_config(const nlohmann::json& repo);

// The same checks in the same order; gives what the first failed check found,
// naming the key (`REPO_BACKEND: "local" is not one of LOCAL, S3, SFTP, REST,
// RCLONE`, `RESTIC_PASSWORD: is null`), or an empty text for a valid entry.
// Only REPO_BACKEND's value is ever shown.
[[nodiscard]] std::string repo_config_problem(const nlohmann::json& repo);

// The entry's REPO_NAME shown as text: a string as it is, any other JSON value
// in its JSON form. Throws ConfigError when the key is absent.
[[nodiscard]] std::string repo_name(const nlohmann::json& repo);

// A JSON value shown as text: a string as it is, anything else as JSON.
[[nodiscard]] std::string as_text(const nlohmann::json& value);

}  // namespace app
