#include "app/config/deployment.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/config/platform.h"
#include "app/config/settings.h"
#include "tests/support/support_files.h"

namespace app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "pw-7c1e-geheim";

nlohmann::json full_deployment() {
  return {{"SMTPServer", "mail.example.org"},
          {"sender", "backup@example.org"},
          {"destination", "admin@example.org"},
          {"USERNAME", "backup"},
          {"PASSWORD", kPassword},
          {"UPDATE_HOST", "updates.example.org"}};
}

const fs::path kFile = "/opt/morvane/deployment.json";
const fs::path kBase = "/opt/morvane";

std::string error_of(const nlohmann::json& deployment) {
  try {
    (void)report_mail_settings_from(deployment, kBase, kFile);
  } catch (const DeploymentError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ReportMailSettings, ReadsEveryKeyWithDefaults) {
  const ReportMailSettings s = report_mail_settings_from(full_deployment(), kBase, kFile);
  EXPECT_EQ(s.smtp.host, "mail.example.org");
  EXPECT_EQ(s.smtp.port, 465);
  EXPECT_EQ(s.smtp.username, "backup");
  EXPECT_EQ(s.smtp.password, kPassword);
  EXPECT_EQ(s.smtp.ca_file, "");
  EXPECT_EQ(s.sender, "backup@example.org");
  EXPECT_EQ(s.destination, "admin@example.org");
}

TEST(ReportMailSettings, OptionalPortAndCaFile) {
  struct Case {
    nlohmann::json port;
    nlohmann::json ca;
    long expected_port;
    std::string expected_ca;
  };
  const Case cases[] = {
      {2525, "certs/ca.pem", 2525, "/opt/morvane/certs/ca.pem"},
      {1, "/etc/ssl/private-ca.pem", 1, "/etc/ssl/private-ca.pem"},
      {65535, "ca.pem", 65535, "/opt/morvane/ca.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_ca);
    nlohmann::json deployment = full_deployment();
    deployment["SMTP_PORT"] = c.port;
    deployment["SMTP_CA_FILE"] = c.ca;
    const mail::SmtpSettings s = smtp_settings_from(deployment, kBase, kFile);
    EXPECT_EQ(s.port, c.expected_port);
    // Windows takes either separator.
    EXPECT_EQ(fs::path(s.ca_file).lexically_normal(), fs::path(c.expected_ca).lexically_normal());
  }
}

TEST(ReportMailSettings, ErrorsNameFileAndKeyButNoValue) {
  const std::string prefix = "deployment settings file \"/opt/morvane/deployment.json\": ";
  for (const char* key : {"SMTPServer", "sender", "destination", "USERNAME", "PASSWORD"}) {
    SCOPED_TRACE(key);
    nlohmann::json deployment = full_deployment();
    deployment.erase(key);
    EXPECT_EQ(error_of(deployment), prefix + "key \"" + key + "\" is missing");
    deployment[key] = "";
    EXPECT_EQ(error_of(deployment), prefix + "key \"" + key + "\" must be a non-empty string");
    deployment[key] = 17;
    EXPECT_EQ(error_of(deployment), prefix + "key \"" + key + "\" must be a non-empty string");
  }
  struct Case {
    const char* key;
    nlohmann::json value;
    std::string message;
  };
  const std::string port_message = "key \"SMTP_PORT\" must be an integer from 1 to 65535";
  const Case cases[] = {
      {"SMTP_PORT", "465", port_message},
      {"SMTP_PORT", 465.0, port_message},
      {"SMTP_PORT", 0, port_message},
      {"SMTP_PORT", -465, port_message},
      {"SMTP_PORT", 65536, port_message},
      {"SMTP_CA_FILE", "", "key \"SMTP_CA_FILE\" must be a non-empty string"},
      {"SMTP_CA_FILE", nullptr, "key \"SMTP_CA_FILE\" must be a non-empty string"},
      {"PASSWORD", {{"value", kPassword}}, "key \"PASSWORD\" must be a non-empty string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    nlohmann::json deployment = full_deployment();
    deployment[c.key] = c.value;
    EXPECT_EQ(error_of(deployment), prefix + c.message);
  }
  EXPECT_EQ(error_of(nlohmann::json::array()), prefix + "does not hold a JSON object");
}

std::string update_error_of(const nlohmann::json& deployment) {
  try {
    (void)update_server_settings_from(deployment, kBase, kFile);
  } catch (const DeploymentError& e) {
    return e.what();
  }
  return "no error";
}

TEST(UpdateServerSettings, HostWithOptionalPortAndCaFile) {
  struct Case {
    nlohmann::json host;
    nlohmann::json ca;  // null: key absent
    std::string expected_ca;
  };
  const Case cases[] = {
      {"updates.example.org", nullptr, ""},
      {"updates.example.org:8443", "certs/ca.pem", "/opt/morvane/certs/ca.pem"},
      {"127.0.0.1:1", "/etc/ssl/update-ca.pem", "/etc/ssl/update-ca.pem"},
      {"[::1]:65535", nullptr, ""},
      {"[2001:db8::7]", nullptr, ""},
      {"localhost", "ca.pem", "/opt/morvane/ca.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.dump());
    nlohmann::json deployment = {{"UPDATE_HOST", c.host}};
    if (!c.ca.is_null()) deployment["UPDATE_CA_FILE"] = c.ca;
    const UpdateServerSettings s = update_server_settings_from(deployment, kBase, kFile);
    EXPECT_EQ(s.host, c.host.get<std::string>());
    // Windows takes either separator.
    EXPECT_EQ(fs::path(s.ca_file).lexically_normal(), fs::path(c.expected_ca).lexically_normal());
  }
}

TEST(UpdateServerSettings, ErrorsNameFileAndKey) {
  const std::string prefix = "deployment settings file \"/opt/morvane/deployment.json\": ";
  const std::string host_message =
      "key \"UPDATE_HOST\" must be a host name or address, optionally followed by \":port\" "
      "(no scheme and no path)";
  struct Case {
    const char* key;
    nlohmann::json value;
    std::string message;
  };
  const Case cases[] = {
      {"UPDATE_HOST", "", "key \"UPDATE_HOST\" must be a non-empty string"},
      {"UPDATE_HOST", 443, "key \"UPDATE_HOST\" must be a non-empty string"},
      {"UPDATE_HOST", "https://updates.example.org", host_message},
      {"UPDATE_HOST", "updates.example.org/morvane", host_message},
      {"UPDATE_HOST", "user@updates.example.org", host_message},
      {"UPDATE_HOST", "updates.example.org:", host_message},
      {"UPDATE_HOST", "updates.example.org:0", host_message},
      {"UPDATE_HOST", "updates.example.org:65536", host_message},
      {"UPDATE_HOST", "updates.example.org:443:1", host_message},
      {"UPDATE_HOST", "updates example.org", host_message},
      {"UPDATE_HOST", "[::1", host_message},
      {"UPDATE_HOST", "[]:443", host_message},
      {"UPDATE_HOST", "::1", host_message},
      {"UPDATE_CA_FILE", "", "key \"UPDATE_CA_FILE\" must be a non-empty string"},
      {"UPDATE_CA_FILE", nullptr, "key \"UPDATE_CA_FILE\" must be a non-empty string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
    nlohmann::json deployment = full_deployment();
    deployment[c.key] = c.value;
    EXPECT_EQ(update_error_of(deployment), prefix + c.message);
  }
  EXPECT_EQ(update_error_of(nlohmann::json::array()), prefix + "does not hold a JSON object");
}

// Mails and updates need keys of their own: a file with one group serves it,
// and only the other fails, naming a key it lacks.
TEST(DeploymentSettings, MailAndUpdateKeysAreIndependent) {
  const std::string prefix = "deployment settings file \"/opt/morvane/deployment.json\": ";
  const nlohmann::json update_only = {{"UPDATE_HOST", "updates.example.org"}};
  EXPECT_EQ(update_server_settings_from(update_only, kBase, kFile).host, "updates.example.org");
  EXPECT_EQ(error_of(update_only), prefix + "key \"SMTPServer\" is missing");

  nlohmann::json mail_only = full_deployment();
  mail_only.erase("UPDATE_HOST");
  EXPECT_EQ(error_of(mail_only), "no error");
  EXPECT_EQ(update_error_of(mail_only), prefix + "key \"UPDATE_HOST\" is missing");
}

// METRICS_DIR is optional and independent of the other groups; a relative
// directory is taken from the deployment file's.
TEST(MetricsDir, OptionalRelativeToTheFileAndChecked) {
  const std::string prefix = "deployment settings file \"/opt/morvane/deployment.json\": ";
  const std::string wrong = "key \"METRICS_DIR\" must be a non-empty string";
  struct Case {
    nlohmann::json deployment;
    std::optional<fs::path> dir;
    std::string error;
  };
  const Case cases[] = {
      {nlohmann::json::object(), std::nullopt, ""},
      {full_deployment(), std::nullopt, ""},
      {{{"METRICS_DIR", "/var/lib/prometheus/node-exporter"}},
       fs::path("/var/lib/prometheus/node-exporter"),
       ""},
      {{{"METRICS_DIR", "metrics"}}, kBase / "metrics", ""},
      {{{"METRICS_DIR", ""}}, std::nullopt, prefix + wrong},
      {{{"METRICS_DIR", nullptr}}, std::nullopt, prefix + wrong},
      {{{"METRICS_DIR", 1}}, std::nullopt, prefix + wrong},
      {nlohmann::json::array(), std::nullopt, prefix + "does not hold a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deployment.dump());
    try {
      const std::optional<fs::path> dir = metrics_dir_from(c.deployment, kBase, kFile);
      EXPECT_EQ(c.error, "");
      ASSERT_EQ(dir.has_value(), c.dir.has_value());
      if (dir) {
        EXPECT_EQ(dir->lexically_normal(), c.dir->lexically_normal());
      }
    } catch (const DeploymentError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

class LoadDeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override { file_ = dir_ / "deployment.json"; }
  void TearDown() override { set_deployment_file({}); }
  void write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
  std::string error() {
    try {
      (void)load_deployment(file_);
    } catch (const DeploymentError& e) {
      return e.what();
    }
    return "no error";
  }

  testsupport::TempDir temp_;
  fs::path dir_ = temp_.path();
  fs::path file_;
};

TEST_F(LoadDeploymentTest, ReadsAnObject) {
  write(full_deployment().dump(2));
  EXPECT_EQ(load_deployment(file_), full_deployment());
}

TEST_F(LoadDeploymentTest, FileThatIsNoDeploymentObject) {
  const std::string prefix = "deployment settings file \"" + file_.string() + "\": ";
  EXPECT_EQ(error(), prefix + "cannot be read: No such file or directory");
  // The parser's own message would quote the text around the error.
  write(std::string(R"({"USERNAME": "backup", "PASSWORD": )") + kPassword + "}");
  EXPECT_EQ(error(), prefix + "is not valid JSON (error at byte 36)");
  write("[1, 2]");
  EXPECT_EQ(error(), prefix + "does not hold a JSON object");
  write("");
  EXPECT_EQ(error(), prefix + "is not valid JSON (error at byte 1)");
}

TEST_F(LoadDeploymentTest, FileSettingAndRelativeCaFile) {
  EXPECT_EQ(deployment_file(), executable_dir() / "deployment.json");
  nlohmann::json deployment = full_deployment();
  deployment["SMTP_CA_FILE"] = "ca.pem";
  write(deployment.dump());
  set_deployment_file(file_);
  EXPECT_EQ(deployment_file(), file_);
  EXPECT_EQ(load_report_mail_settings().smtp.ca_file, (dir_ / "ca.pem").string());
  deployment["UPDATE_CA_FILE"] = "update-ca.pem";
  write(deployment.dump());
  EXPECT_EQ(load_update_server_settings().host, "updates.example.org");
  EXPECT_EQ(load_update_server_settings().ca_file, (dir_ / "update-ca.pem").string());
  set_deployment_file({});
  EXPECT_EQ(deployment_file(), executable_dir() / "deployment.json");
}

// Without any deployment file metrics are simply not asked for; a file
// without METRICS_DIR asks for none either.
TEST_F(LoadDeploymentTest, MetricsDirWithoutAFileIsNone) {
  set_deployment_file(file_);
  EXPECT_EQ(load_metrics_dir(), std::nullopt);
  write(full_deployment().dump());
  EXPECT_EQ(load_metrics_dir(), std::nullopt);
  write(R"({"METRICS_DIR": "textfile"})");
  EXPECT_EQ(load_metrics_dir(), dir_ / "textfile");
  write("{");
  EXPECT_THROW((void)load_metrics_dir(), DeploymentError);
}

// The package's link in the install directory: relative paths are the
// admin's, beside the file the link leads to.
TEST_F(LoadDeploymentTest, RelativeCaFilesBesideWhatTheLinkLeadsTo) {
  if (ON_WINDOWS) GTEST_SKIP() << "the package's link to the deployment file is Linux's";
  nlohmann::json deployment = full_deployment();
  deployment["SMTP_CA_FILE"] = "mail-ca.pem";
  deployment["UPDATE_CA_FILE"] = "certs/update-ca.pem";
  write(deployment.dump());
  const fs::path install = dir_ / "opt";
  fs::create_directory(install);
  fs::create_symlink(file_, install / "deployment.json");
  set_deployment_file(install / "deployment.json");
  const fs::path etc = fs::canonical(dir_);
  EXPECT_EQ(load_report_mail_settings().smtp.ca_file, (etc / "mail-ca.pem").string());
  EXPECT_EQ(load_update_server_settings().ca_file, (etc / "certs/update-ca.pem").string());
  EXPECT_EQ(deployment_base_dir(install / "deployment.json"), etc);
  EXPECT_EQ(deployment_base_dir(install / "missing.json"), install);
}

}  // namespace
}  // namespace app
