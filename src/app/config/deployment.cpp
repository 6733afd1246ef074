#include "app/config/deployment.h"

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/config/json_limits.h"
#include "app/config/settings.h"
#include "json/bounded_json.h"

namespace app {
namespace {

// A deployment file is a handful of settings; anything this large is not one.
constexpr std::uintmax_t kMaxFileSize = 1024 * 1024;

struct FileSetting {
  std::mutex mutex;
  std::optional<std::filesystem::path> file;
};

FileSetting& file_setting() {
  static FileSetting* setting = new FileSetting;  // used until the process ends
  return *setting;
}

std::filesystem::path path_from_utf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

[[noreturn]] void fail(const std::filesystem::path& file, std::string_view what) {
  throw DeploymentError(fmt::format("deployment settings file \"{}\": {}", path_text(file), what));
}

// The value of a required key that must be a non-empty string.
std::string required_string(const nlohmann::json& deployment, const char* key,
                            const std::filesystem::path& file) {
  const auto it = deployment.find(key);
  if (it == deployment.end()) fail(file, fmt::format("key \"{}\" is missing", key));
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
    fail(file, fmt::format("key \"{}\" must be a non-empty string", key));
  }
  return it->get<std::string>();
}

// An optional path setting: absent gives an empty text; a relative path is
// taken relative to `base_dir`.
std::string optional_path(const nlohmann::json& deployment, const char* key,
                          const std::filesystem::path& base_dir,
                          const std::filesystem::path& file) {
  const auto it = deployment.find(key);
  if (it == deployment.end()) return {};
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
    fail(file, fmt::format("key \"{}\" must be a non-empty string", key));
  }
  return (base_dir / path_from_utf8(it->get<std::string>())).string();
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// ":port" with a port from 1 to 65535, or nothing.
bool valid_port_suffix(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  const std::string_view digits = rest.substr(1);
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return false;
  long port = 0;
  for (const char c : digits) {
    if (!is_digit(c)) return false;
    port = port * 10 + (c - '0');
  }
  return port <= 65535;
}

// A host name or IPv4 address, or an IPv6 address in brackets, with an
// optional ":port": nothing that would make the text more than the authority
// of an address (no scheme, user, path, query or blank).
bool valid_host_and_port(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    for (const char c : text.substr(1, close - 1)) {
      const bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
    return valid_port_suffix(text.substr(close + 1));
  }
  const std::size_t colon = text.find(':');
  const std::string_view host = text.substr(0, colon);
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') {
    return false;
  }
  for (const char c : host) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !is_digit(c) && c != '-' && c != '.') return false;
  }
  return colon == std::string_view::npos || valid_port_suffix(text.substr(colon));
}

}  // namespace

void set_deployment_file(std::filesystem::path file) {
  FileSetting& setting = file_setting();
  std::lock_guard lock(setting.mutex);
  if (file.empty()) {
    setting.file.reset();
  } else {
    setting.file = std::move(file);
  }
}

std::filesystem::path deployment_file() {
  {
    FileSetting& setting = file_setting();
    std::lock_guard lock(setting.mutex);
    if (setting.file) return *setting.file;
  }
  return executable_dir() / DEPLOYMENT_FILE_NAME;
}

nlohmann::json load_deployment(const std::filesystem::path& file) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec) fail(file, fmt::format("cannot be read: {}", ec.message()));
  if (size > kMaxFileSize) fail(file, "is larger than 1 MiB");

  std::ifstream in(file, std::ios::binary);
  if (!in) fail(file, fmt::format("cannot be read: {}", std::generic_category().message(errno)));
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) fail(file, "cannot be read");

  nlohmann::json deployment;
  try {
    deployment = bounded_json::parse(text, kMaxJsonDepth);
  } catch (const bounded_json::TooDeepError& e) {
    fail(file, e.what());
  } catch (const nlohmann::json::parse_error& e) {
    // Only the position: the parser's message quotes the text it stumbled on,
    // which may be part of the password.
    fail(file, fmt::format("is not valid JSON (error at byte {})", e.byte));
  }
  if (!deployment.is_object()) fail(file, "does not hold a JSON object");
  return deployment;
}

mail::SmtpSettings smtp_settings_from(const nlohmann::json& deployment,
                                      const std::filesystem::path& base_dir,
                                      const std::filesystem::path& file) {
  if (!deployment.is_object()) fail(file, "does not hold a JSON object");
  mail::SmtpSettings settings;
  settings.host = required_string(deployment, "SMTPServer", file);
  settings.username = required_string(deployment, "USERNAME", file);
  settings.password = required_string(deployment, "PASSWORD", file);

  if (const auto port = deployment.find("SMTP_PORT"); port != deployment.end()) {
    const bool in_range = (port->is_number_integer() || port->is_number_unsigned()) &&
                          port->get<std::int64_t>() >= 1 && port->get<std::int64_t>() <= 65535;
    if (!in_range) fail(file, "key \"SMTP_PORT\" must be an integer from 1 to 65535");
    settings.port = port->get<long>();
  }

  settings.ca_file = optional_path(deployment, "SMTP_CA_FILE", base_dir, file);
  return settings;
}

ReportMailSettings report_mail_settings_from(const nlohmann::json& deployment,
                                             const std::filesystem::path& base_dir,
                                             const std::filesystem::path& file) {
  ReportMailSettings settings;
  settings.smtp = smtp_settings_from(deployment, base_dir, file);
  settings.sender = required_string(deployment, "sender", file);
  settings.destination = required_string(deployment, "destination", file);
  return settings;
}

std::filesystem::path deployment_base_dir(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(file, ec);
  return (ec ? std::filesystem::absolute(file) : target).parent_path();
}

ReportMailSettings load_report_mail_settings() {
  const std::filesystem::path file = std::filesystem::absolute(deployment_file());
  return report_mail_settings_from(load_deployment(file), deployment_base_dir(file), file);
}

UpdateServerSettings update_server_settings_from(const nlohmann::json& deployment,
                                                 const std::filesystem::path& base_dir,
                                                 const std::filesystem::path& file) {
  if (!deployment.is_object()) fail(file, "does not hold a JSON object");
  UpdateServerSettings settings;
  settings.host = required_string(deployment, "UPDATE_HOST", file);
  if (!valid_host_and_port(settings.host)) {
    fail(file,
         "key \"UPDATE_HOST\" must be a host name or address, optionally followed by \":port\" "
         "(no scheme and no path)");
  }
  settings.ca_file = optional_path(deployment, "UPDATE_CA_FILE", base_dir, file);
  return settings;
}

UpdateServerSettings load_update_server_settings() {
  const std::filesystem::path file = std::filesystem::absolute(deployment_file());
  return update_server_settings_from(load_deployment(file), deployment_base_dir(file), file);
}

std::optional<std::filesystem::path> metrics_dir_from(const nlohmann::json& deployment,
                                                      const std::filesystem::path& base_dir,
                                                      const std::filesystem::path& file) {
  if (!deployment.is_object()) fail(file, "does not hold a JSON object");
  const std::string dir = optional_path(deployment, "METRICS_DIR", base_dir, file);
  if (dir.empty()) return std::nullopt;
  return std::filesystem::path(dir);
}

std::optional<std::filesystem::path> load_metrics_dir() {
  const std::filesystem::path file = std::filesystem::absolute(deployment_file());
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) return std::nullopt;
  return metrics_dir_from(load_deployment(file), deployment_base_dir(file), file);
}

}  // namespace app
