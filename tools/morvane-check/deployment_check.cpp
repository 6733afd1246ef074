#include "tools/morvane-check/deployment_check.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/config/deployment.h"
#include "app/config/identity.h"
#include "app/config/settings.h"
#include "log/log.h"
#include "mail/mime.h"
#include "mail/smtp.h"
#include "os/regular_file.h"
#include "tools/morvane-check/key_match.h"

namespace morvane_check {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWhere = "deployment";
constexpr std::size_t kMaxCaFile = 1024 * 1024;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

bool holds_any(const nlohmann::json& deployment, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    if (deployment.contains(key)) return true;
  }
  return false;
}

// The stand-ins, which pass for every key of a group, with `key` as the file
// has it: checked with the program's reader, the result speaks of that key
// alone.
nlohmann::json probe_for(const nlohmann::json& deployment, const nlohmann::json& stand_ins,
                         std::string_view key) {
  nlohmann::json probe = stand_ins;
  if (auto it = deployment.find(key); it != deployment.end()) {
    probe[std::string(key)] = *it;
  } else {
    probe.erase(std::string(key));
  }
  return probe;
}

// Checks each key of a group on its own with the program's reader `read`,
// so that every wrong key is named, not only the first; then the CA file of
// `ca_key` when that key is right, which `ca_file` takes from the reader's
// result. True when every key passed.
template <typename Read, typename CaFile>
bool check_each_key(const nlohmann::json& deployment, std::span<const std::string_view> keys,
                    const nlohmann::json& stand_ins, Read read, const char* ca_key, CaFile ca_file,
                    Report& report) {
  bool passed = true;
  bool ca_passed = false;
  for (std::string_view key : keys) {
    try {
      (void)read(probe_for(deployment, stand_ins, key));
      if (key == ca_key) ca_passed = true;
    } catch (const app::DeploymentError& e) {
      report.error(kWhere, e.what());
      passed = false;
    }
  }
  if (ca_passed && deployment.contains(ca_key)) {
    check_ca_file(ca_file(read(probe_for(deployment, stand_ins, ca_key))), ca_key, report);
  }
  return passed;
}

void send_test_mail(const app::ReportMailSettings& settings, Report& report) {
  try {
    const std::string message = mail::build_text_message(
        fmt::format("{}: Testmail", app::APP_NAME), settings.sender,
        fmt::format("Diese Testmail hat morvane-check ({} {}) gesendet. Die Einstellungen für "
                    "die Berichtsmails funktionieren.\n",
                    app::APP_NAME, app::APP_VERSION));
    mail::send_mail(settings.smtp, settings.sender, settings.destination, message);
  } catch (const std::exception& e) {
    report.error(kWhere, fmt::format("the test mail was not sent: {}", logging::describe(e)));
    return;
  }
  report.note(kWhere, fmt::format("a test mail went to {}", settings.destination));
}

void check_mail(const nlohmann::json& deployment, const fs::path& file, bool test_mail,
                Report& report) {
  if (!holds_any(deployment, kRequiredMailKeys)) {
    report.warning(kWhere,
                   "no report-mail keys (SMTPServer, sender, destination, USERNAME, "
                   "PASSWORD): every report mail fails");
    if (test_mail) report.error(kWhere, "no test mail: the report-mail keys are missing");
    return;
  }
  const fs::path base = app::deployment_base_dir(file);
  const nlohmann::json stand_ins = {{"SMTPServer", "localhost"},
                                    {"USERNAME", "user"},
                                    {"PASSWORD", "password"},
                                    {"sender", "sender@localhost"},
                                    {"destination", "destination@localhost"}};
  const auto read = [&](const nlohmann::json& d) {
    return app::report_mail_settings_from(d, base, file);
  };
  const auto ca_file = [](const app::ReportMailSettings& s) { return fs::path(s.smtp.ca_file); };
  if (!check_each_key(deployment, kMailKeys, stand_ins, read, "SMTP_CA_FILE", ca_file, report)) {
    if (test_mail) report.error(kWhere, "no test mail: the mail settings are wrong");
    return;
  }
  const app::ReportMailSettings settings = app::report_mail_settings_from(deployment, base, file);
  try {
    (void)mail::build_text_message("", settings.sender, "");
  } catch (const mail::MailError& e) {
    report.error(kWhere, fmt::format("key \"sender\": {}", e.what()));
    return;
  }
  report.note(kWhere,
              fmt::format("report mails go from {} to {} through {} port {}", settings.sender,
                          settings.destination, settings.smtp.host, settings.smtp.port));
  if (test_mail) send_test_mail(settings, report);
}

void check_updates(const nlohmann::json& deployment, const fs::path& file, Report& report) {
  if (!holds_any(deployment, kUpdateKeys)) {
    report.warning(kWhere, "no UPDATE_HOST: every update search fails");
    return;
  }
  const fs::path base = app::deployment_base_dir(file);
  const nlohmann::json stand_ins = {{"UPDATE_HOST", "localhost"}};
  const auto read = [&](const nlohmann::json& d) {
    return app::update_server_settings_from(d, base, file);
  };
  const auto ca_file = [](const app::UpdateServerSettings& s) { return fs::path(s.ca_file); };
  if (!check_each_key(deployment, kUpdateKeys, stand_ins, read, "UPDATE_CA_FILE", ca_file,
                      report)) {
    return;
  }
  const app::UpdateServerSettings settings =
      app::update_server_settings_from(deployment, base, file);
  const auto endpoints = app::update_endpoints(app::running_platform(), settings.host);
  report.note(kWhere, fmt::format("updates come from {}",
                                  endpoints ? endpoints->METADATA_BASE_URL : settings.host));
}

}  // namespace

fs::path default_deployment_file() {
  const app::Layout layout = app::running_layout();
  const fs::path dir = layout.FROZEN ? app::as_path(layout.INSTALL_DIR) : app::executable_dir();
  return dir / app::DEPLOYMENT_FILE_NAME;
}

void check_ca_file(const fs::path& file, const char* key, Report& report) {
  const std::string what = fmt::format("{} \"{}\"", key, file.string());
  std::string text;
  try {
    text = os::read_regular_file(file, kMaxCaFile);
  } catch (const os::FileError& e) {
    report.error(kWhere, fmt::format("{}: {}", what, e.what()));
    return;
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) throw std::bad_alloc();
  std::vector<std::unique_ptr<X509, X509Free>> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  if (certs.empty()) {
    report.error(kWhere, fmt::format("{}: holds no PEM certificate", what));
    return;
  }
  std::size_t valid = 0;
  for (std::size_t i = 0; i < certs.size(); ++i) {
    if (X509_cmp_current_time(X509_get0_notAfter(certs[i].get())) < 0) {
      report.warning(kWhere, fmt::format("{}: certificate {} has expired", what, i + 1));
    } else if (X509_cmp_current_time(X509_get0_notBefore(certs[i].get())) > 0) {
      report.warning(kWhere, fmt::format("{}: certificate {} is not valid yet", what, i + 1));
    } else {
      ++valid;
    }
  }
  if (valid == 0) {
    report.error(kWhere, fmt::format("{}: no certificate in it is valid now", what));
    return;
  }
  report.note(kWhere,
              fmt::format("{}: {} certificate{} valid now", what, valid, valid == 1 ? "" : "s"));
}

void check_deployment(const fs::path& given, bool test_mail, Report& report) {
  const fs::path file = fs::absolute(given);
  nlohmann::json deployment;
  try {
    deployment = app::load_deployment(file);
  } catch (const app::DeploymentError& e) {
    report.error(kWhere, e.what());
    if (test_mail) report.error(kWhere, "no test mail: the file cannot be read");
    return;
  }
  report.note(kWhere, fmt::format("the settings file {}", file.string()));
  // As the program: on Windows file modes do not say who may read.
  std::error_code ec;
  const fs::perms perms = fs::status(file, ec).permissions();
  if (!app::ON_WINDOWS && !ec &&
      (perms & (fs::perms::group_read | fs::perms::others_read)) != fs::perms::none) {
    report.warning(kWhere,
                   "the file is readable by group or others, and it holds the mail "
                   "password: make it readable by the program's account only (chmod 600)");
  }
  for (const auto& [key, value] : deployment.items()) {
    if (is_known(key, kDeploymentKeys)) continue;
    std::string text = fmt::format("key \"{}\" is read by no part of the program", key);
    if (auto near = nearest_key(key, kDeploymentKeys))
      text += fmt::format("; did you mean \"{}\"?", *near);
    report.warning(kWhere, text);
  }
  check_mail(deployment, file, test_mail, report);
  check_updates(deployment, file, report);
}

}  // namespace morvane_check
