#pragma once

// The deployment settings: values supplied with an installation rather than
// with the configuration, kept in "deployment.json" beside the executable
// (docs/deployment.md describes the file): the report mail's server,
// addresses and login, the update server, and the directory of the metrics
// file. The groups are independent: a file may hold only one of them, and
// only the operations that need another fail.
//
// The file is read whenever its values are needed, so a missing or broken file
// fails only the operation that needs it. The file's location is a
// module-level setting: set_deployment_file and deployment_file may be called
// from any thread.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "mail/smtp.h"

namespace app {

// A deployment settings file that cannot be read, is not a JSON object, or
// lacks a key or holds a value of the wrong kind. The message names the file
// and the key, never a value.
class DeploymentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file name looked for in the executable's directory.
inline constexpr const char* DEPLOYMENT_FILE_NAME = "deployment.json";

// Makes `file` the deployment settings file from now on; an empty path goes
// back to the default, executable_dir() / DEPLOYMENT_FILE_NAME, the directory
// found at start (so a package upgrade that replaces the executable under the
// running program does not lose it). For tests and test setups.
void set_deployment_file(std::filesystem::path file);

// The deployment settings file in use. Throws std::system_error when the
// default is in use and the executable's directory cannot be determined.
[[nodiscard]] std::filesystem::path deployment_file();

// Reads and decodes `file`, which must hold a JSON object. Keys are not
// checked here; each user checks the keys it needs.
[[nodiscard]] nlohmann::json load_deployment(const std::filesystem::path& file);

// The directory against which the relative paths of `file` are taken: that
// of the file its links lead to, where the admin keeps the file and what
// belongs with it (the package links /opt/Morvane/deployment.json to
// /etc/morvane/deployment.json). `file`'s own directory when it cannot be
// resolved.
[[nodiscard]] std::filesystem::path deployment_base_dir(const std::filesystem::path& file);

// The mail server settings from a decoded deployment file: `SMTPServer`,
// `USERNAME`, `PASSWORD` (non-empty strings), `SMTP_PORT` (optional integer,
// 1 to 65535, default 465) and `SMTP_CA_FILE` (optional path; a relative path
// is taken relative to `base_dir`, the deployment file's directory).
// `file` only names the source in error messages. Throws DeploymentError.
[[nodiscard]] mail::SmtpSettings smtp_settings_from(const nlohmann::json& deployment,
                                                    const std::filesystem::path& base_dir,
                                                    const std::filesystem::path& file);

// Everything the report mail needs from the deployment.
struct ReportMailSettings {
  mail::SmtpSettings smtp;
  std::string sender;       // `sender`: the From field and the envelope sender
  std::string destination;  // `destination`: the one envelope recipient
};

// smtp_settings_from plus `sender` and `destination` (non-empty strings).
// Throws DeploymentError.
[[nodiscard]] ReportMailSettings report_mail_settings_from(const nlohmann::json& deployment,
                                                           const std::filesystem::path& base_dir,
                                                           const std::filesystem::path& file);

// Reads deployment_file() and returns its report-mail settings, relative
// paths taken against deployment_base_dir(). Throws DeploymentError, or
// std::system_error when the file's location cannot be determined.
[[nodiscard]] ReportMailSettings load_report_mail_settings();

// Where updates come from.
struct UpdateServerSettings {
  // `UPDATE_HOST`: a host name, an IPv4 address or an IPv6 address in
  // brackets, optionally followed by ":port" (1 to 65535); the authority of
  // the update endpoints' HTTPS addresses.
  std::string host;
  // `UPDATE_CA_FILE` (optional): a file of PEM certificates trusted instead of
  // the system's authorities; empty for the system's.
  std::string ca_file;
};

// The update server settings from a decoded deployment file: `UPDATE_HOST`
// (required) and `UPDATE_CA_FILE` (optional path; a relative path is taken
// relative to `base_dir`). The report-mail keys are not looked at. `file`
// only names the source in error messages. Throws DeploymentError.
[[nodiscard]] UpdateServerSettings update_server_settings_from(
    const nlohmann::json& deployment, const std::filesystem::path& base_dir,
    const std::filesystem::path& file);

// Reads deployment_file() and returns its update server settings. Throws
// DeploymentError, or std::system_error when the file's location cannot be
// determined.
[[nodiscard]] UpdateServerSettings load_update_server_settings();

// The directory of the metrics file from a decoded deployment file:
// `METRICS_DIR` (optional, a non-empty string; a relative path is taken
// relative to `base_dir`), none when absent. Throws DeploymentError.
[[nodiscard]] std::optional<std::filesystem::path> metrics_dir_from(
    const nlohmann::json& deployment, const std::filesystem::path& base_dir,
    const std::filesystem::path& file);

// Reads deployment_file() and returns its METRICS_DIR; none when there is no
// deployment settings file at all (metrics are not asked for then). Throws
// DeploymentError, or std::system_error when the file's location cannot be
// determined.
[[nodiscard]] std::optional<std::filesystem::path> load_metrics_dir();

}  // namespace app
