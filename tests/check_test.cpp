// The built morvane-check: its lines and exit status for configuration
// files, --engine against repositories made with the shipped engine, and
// --deployment --test-mail against a real SMTP server on 127.0.0.1.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/smtp_fixture.h"
#include "support/support.h"

namespace {

using nlohmann::json;
using testsupport::Child;
using testsupport::read_file;
using testsupport::split_lines;
using testsupport::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kCheck = MORVANE_CHECK;
const char* const kRestic = MORVANE_ENGINE;

// Recognisable secrets: none may show in the tool's output.
const std::string kPassword = "Pw-Check-Right-6d20e1";
const std::string kWrongPassword = "Pw-Check-Wrong-93ab47";
const smtp_fixture::Login kLogin{"check-user", "Pw-Check-Smtp-1f7c3d"};

struct Checked {
  int status;
  std::vector<std::string> lines;
  std::string out, err;

  bool has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool has_prefix(const std::string& prefix) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
  }
};

// An installation in a temporary directory: work/ as the program's working
// directory, config.json beside it.
class CheckTool : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    work_ = root_ / "work";
    fs::create_directories(work_);
  }

  void write_config(const json& config) {
    write_file(root_ / "config.json", config.dump(2));
    fs::permissions(root_ / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  }

  json entry(const std::string& name, const std::string& repo, const std::string& password) {
    return {{"REPO_NAME", name},        {"REPO_URL", repo},
            {"REPO_BACKEND", "LOCAL"},  {"FILES_TO_BACKUP", "/etc/hostname"},
            {"EXCLUDE_FILES", ""},      {"RESTIC_PASSWORD", password},
            {"RESTIC_PACK_SIZE", "16"}, {"BACKUP_INTERVAL", 60}};
  }

  Checked check(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kCheck};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path out = root_ / "check.out", err = root_ / "check.err";
    Child child(argv, work_, out, err, testsupport::base_environment(root_));
    Checked checked;
    checked.status = child.wait(120s);
    checked.out = read_file(out);
    checked.err = read_file(err);
    checked.lines = split_lines(checked.out);
    for (const std::string& secret : {kPassword, kWrongPassword, kLogin.password}) {
      EXPECT_EQ(checked.out.find(secret), std::string::npos) << checked.out;
      EXPECT_EQ(checked.err.find(secret), std::string::npos) << checked.err;
    }
    return checked;
  }

  testsupport::TempDir dir_;
  fs::path root_, work_;
};

TEST_F(CheckTool, ConfigurationFilesGiveTheirLinesAndExitStatus) {
  json typo = entry("Tippfehler", "/srv/repo", kPassword);
  typo.erase("REPO_URL");
  typo["REPO_URI"] = "/srv/repo";
  json invalid = entry("Ungültig", "/srv/repo", kPassword);
  invalid["REPO_BACKEND"] = "local";
  const std::string config_line = "../config.json: the configuration of the program started in ";
  const struct {
    const char* what;
    std::string text;  // the file's content
    int status;
    std::vector<std::string> lines;  // the whole output but the first line
  } cases[] = {
      {"a good entry",
       json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", {entry("Büro", "/srv/repo", kPassword)}}}
           .dump(),
       0,
       {"../config.json: the log goes to ../backup.log at INFO",
        "entry 1 (\"Büro\"): gets its jobs: a backup every 60 minutes",
        "result: 1 of 1 entries usable"}},
      {"LOG_LEVEL in lower case and a key in the wrong place",
       json{{"LOG_LEVEL", "info"},
            {"RESTIC_PASSWORD", "x"},
            {"REPOSITORIES", {entry("Büro", "/srv/repo", kPassword)}}}
           .dump(),
       0,
       {"../config.json: warning: key \"RESTIC_PASSWORD\" is read by no part of the program here; "
        "it belongs in an entry of REPOSITORIES",
        "../config.json: warning: LOG_LEVEL \"info\" keeps the log on standard error at DEBUG: "
        "only \"INFO\", in capitals, sends it to ../backup.log",
        "entry 1 (\"Büro\"): gets its jobs: a backup every 60 minutes",
        "result: 1 of 1 entries usable"}},
      {"REPO_URI for REPO_URL, and an invalid entry",
       json{{"LOG_LEVEL", "ERROR"}, {"REPOSITORIES", {typo, invalid}}}.dump(),
       1,
       {"../config.json: the log goes to ../backup.log at ERROR",
        "entry 1 (\"Tippfehler\"): gets its jobs: a backup every 60 minutes",
        "entry 1 (\"Tippfehler\"): warning: key \"REPO_URI\" is read by no part of the program; "
        "did you mean \"REPO_URL\"?",
        "entry 1 (\"Tippfehler\"): error: every backup fails: key \"REPO_URL\" is missing",
        "entry 2 (\"Ungültig\"): error: gets no job: REPO_BACKEND: \"local\" is not one of LOCAL, "
        "S3, SFTP, REST, RCLONE",
        "result: 0 of 2 entries usable"}},
      {"an entry that ends start-up",
       R"({"LOG_LEVEL":"INFO","REPOSITORIES":[{"REPO_NAME":"X","FILES_TO_BACKUP":"/x"}]})",
       1,
       {"../config.json: the log goes to ../backup.log at INFO",
        "entry 1 (\"X\"): error: start-up ends here: key \"RESTIC_PASSWORD\" is missing",
        "result: start-up fails; no backup runs"}},
      {"not JSON",
       "{\"LOG_LEVEL\": \"INFO\",",
       1,
       {"error: start-up fails: ../config.json: not valid JSON: parse error at line 1, column 22: "
        "syntax error while parsing object key - unexpected end of input; expected string "
        "literal",
        "result: start-up fails; no backup runs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(root_ / "config.json", c.text);
    fs::permissions(root_ / "config.json", fs::perms::owner_read | fs::perms::owner_write);
    const Checked checked = check({});
    EXPECT_EQ(checked.status, c.status) << checked.out << checked.err;
    ASSERT_FALSE(checked.lines.empty()) << checked.err;
    EXPECT_EQ(checked.lines[0], config_line + work_.string());
    EXPECT_EQ(std::vector<std::string>(checked.lines.begin() + 1, checked.lines.end()), c.lines);
    EXPECT_EQ(checked.err, "");
    // A check creates nothing: no log file, nothing in the working directory.
    EXPECT_FALSE(fs::exists(root_ / "backup.log"));
    EXPECT_TRUE(fs::is_empty(work_));
  }
}

TEST_F(CheckTool, FilesAndPlacesTheProgramCouldNotUse) {
  write_config({{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", {entry("A", "/srv/repo", kPassword)}}});

  // The log file cannot be opened: start-up would end.
  fs::create_directory(root_ / "backup.log");
  Checked checked = check({});
  EXPECT_EQ(checked.status, 1);
  EXPECT_TRUE(
      checked.has("../config.json: error: start-up fails: the log file ../backup.log "
                  "cannot be opened: it is not a regular file"))
      << checked.out;
  EXPECT_EQ(checked.lines.back(), "result: start-up fails; no backup runs");
  fs::remove(root_ / "backup.log");

  // Another file, named on the command line, readable by others.
  const fs::path other = root_ / "other.json";
  write_file(other, R"({"LOG_LEVEL":"DEBUG","REPOSITORIES":[]})");
  fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  checked = check({other.string()});
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_EQ(checked.lines,
            (std::vector<std::string>{
                other.string() + ": the configuration of the program started in " + work_.string(),
                other.string() +
                    ": warning: the file is readable by group or others, and it holds the "
                    "repository passwords: make it readable by the program's account only (chmod "
                    "600)",
                other.string() + ": the log goes to ../backup.log at DEBUG",
                "result: no repository entry; no backup runs"}));

  // A missing file, and another working directory.
  checked = check({"--workdir", root_.string()});
  EXPECT_EQ(checked.status, 1);
  EXPECT_TRUE(
      checked.has("error: start-up fails: ../config.json: cannot open: No such file or "
                  "directory"))
      << checked.out;

  checked = check({"--workdir"});
  EXPECT_EQ(checked.status, 2);
  EXPECT_EQ(checked.err, "morvane-check: --workdir needs a value\nTry 'morvane-check --help'.\n");
  checked = check({"--version"});
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.out, "morvane-check (Morvane) 7.0\n");
  checked = check({"--help"});
  EXPECT_EQ(checked.status, 0);
  EXPECT_TRUE(checked.out.starts_with("Usage: morvane-check [OPTIONS] [CONFIG]\n")) << checked.out;
}

TEST_F(CheckTool, EngineOpensEachRepositoryWithItsPassword) {
  (void)testsupport::restic({"init", "-r", (root_ / "repo").string()}, kPassword, root_);
  write_config(
      {{"LOG_LEVEL", "INFO"},
       {"REPOSITORIES",
        {entry("Richtig", "../repo", kPassword), entry("Falsch", "../repo", kWrongPassword),
         entry("Fehlt", "../no-repo", kPassword)}}});

  // Without the engine beside the working directory.
  Checked checked = check({"--engine"});
  EXPECT_EQ(checked.status, 1);
  EXPECT_TRUE(checked.has("engine ./morvane_linux_64: error: missing in " + work_.string()))
      << checked.out;
  EXPECT_EQ(checked.lines.back(), "result: 0 of 3 entries usable");

  fs::create_symlink(kRestic, work_ / "morvane_linux_64");
  checked = check({"--engine"});
  EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
  EXPECT_TRUE(checked.has_prefix("engine ./morvane_linux_64: restic 0.18.0 ")) << checked.out;
  EXPECT_TRUE(checked.has("entry 1 (\"Richtig\"): the repository opens with its password"))
      << checked.out;
  EXPECT_TRUE(
      checked.has("entry 2 (\"Falsch\"): error: the repository does not open (engine "
                  "exit status 12: the password is wrong): Fatal: wrong password or no "
                  "key found"))
      << checked.out;
  EXPECT_TRUE(
      checked.has_prefix("entry 3 (\"Fehlt\"): error: the repository does not open "
                         "(engine exit status 10: there is no repository at REPO_URL): "))
      << checked.out;
  EXPECT_EQ(checked.lines.back(), "result: 1 of 3 entries usable");
  // Opening leaves no lock in the repository.
  EXPECT_TRUE(fs::is_empty(root_ / "repo" / "locks"));

  write_config({{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", {entry("Richtig", "../repo", kPassword)}}});
  checked = check({"--engine"});
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_EQ(checked.lines.back(), "result: 1 of 1 entries usable");
}

TEST_F(CheckTool, AnEngineThatHangsIsEndedAtTheTimeLimit) {
  write_config({{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", json::array()}});
  write_file(work_ / "morvane_linux_64", "#!/bin/sh\nsleep 60\n");
  fs::permissions(work_ / "morvane_linux_64", fs::perms::owner_all);
  const Checked checked = check({"--engine", "--timeout", "1"});
  EXPECT_EQ(checked.status, 1);
  EXPECT_TRUE(
      checked.has("engine ./morvane_linux_64: error: gave no answer to \"version\" "
                  "within 1 seconds"))
      << checked.out;
}

// An engine that is not the shipped one is named; one that another user
// could change is not run as root at all.
TEST_F(CheckTool, EngineNotShippedOrChangeableByOthers) {
  write_config({{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", json::array()}});
  const fs::path engine = work_ / "morvane_linux_64";
  write_file(engine,
             "#!/bin/sh\necho ran >\"$0.ran\"\necho 'restic 0.14.0 compiled with go1.19 on "
             "linux/amd64'\n");
  fs::permissions(engine, fs::perms(0755));
  Checked checked = check({"--engine"});
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_TRUE(checked.has(
      "engine ./morvane_linux_64: warning: not the engine that ships with the program (restic "
      "0.18.0); older ones cannot log in to REST servers and report failures less exactly: "
      "install the package's engine"))
      << checked.out;
  fs::remove(work_ / "morvane_linux_64.ran");

  if (::geteuid() != 0) return;  // only root can give the engine away
  ASSERT_EQ(::lchown(engine.c_str(), 4242, static_cast<gid_t>(-1)), 0);
  checked = check({"--engine"});
  EXPECT_EQ(checked.status, 1) << checked.out;
  EXPECT_TRUE(checked.has(
      "engine ./morvane_linux_64: error: Morvane runs as root and does not take the engine "
      "./morvane_linux_64: it is owned by uid 4242, not by root. Another user could change it. "
      "Give it and every directory above it to root and take the write right from group and "
      "others (chown root; chmod go-w), or start Morvane elsewhere."))
      << checked.out;
  EXPECT_FALSE(fs::exists(work_ / "morvane_linux_64.ran"));

  // A working directory others may write: the engine is not run either.
  ASSERT_EQ(::lchown(engine.c_str(), 0, static_cast<gid_t>(-1)), 0);
  fs::permissions(work_, fs::perms(0777));
  checked = check({"--engine"});
  EXPECT_EQ(checked.status, 1) << checked.out;
  EXPECT_TRUE(checked.has(work_.string() +
                          ": error: start-up fails: Morvane runs as root and "
                          "does not take the working directory " +
                          work_.string() +
                          ": it is writable by others (mode 0777). Another user could change "
                          "it. Give it and every directory above it to root and take the write "
                          "right from group and others (chown root; chmod go-w), or start "
                          "Morvane elsewhere."))
      << checked.out;
  EXPECT_FALSE(fs::exists(work_ / "morvane_linux_64.ran"));
}

TEST_F(CheckTool, DeploymentAndTestMail) {
  write_config({{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", {entry("A", "/srv/repo", kPassword)}}});
  fs::create_directories(root_ / "pki");
  fs::create_directories(root_ / "smtp");
  smtp_fixture::Pki pki(root_ / "pki");
  smtp_fixture::SmtpServer server(pki, "localhost", "accept", root_ / "smtp", kLogin, 200s);
  fs::copy_file(pki.cert("ca"), root_ / "mail-ca.pem");

  const fs::path file = root_ / "deployment.json";
  const auto write_deployment = [&](const std::string& password) {
    const json deployment = {{"SMTPServer", "localhost"},
                             {"SMTP_PORT", server.port()},
                             {"SMTP_CA_FILE", "mail-ca.pem"},
                             {"USERNAME", kLogin.user},
                             {"PASSWORD", password},
                             {"sender", "backup@example.org"},
                             {"destination", "it-admin@example.org"}};
    write_file(file, deployment.dump(2));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  };
  const std::vector<std::string> expected = {
      "deployment: the settings file " + file.string(),
      "deployment: SMTP_CA_FILE \"" + (root_ / "mail-ca.pem").string() +
          "\": 1 certificate valid now",
      "deployment: report mails go from backup@example.org to it-admin@example.org through "
      "localhost port " +
          std::to_string(server.port()),
  };

  write_deployment(kLogin.password);
  Checked checked = check({"--deployment=" + file.string(), "--test-mail"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err << server.output();
  std::vector<std::string> lines = expected;
  lines.push_back("deployment: a test mail went to it-admin@example.org");
  lines.push_back("deployment: warning: no UPDATE_HOST: every update search fails");
  lines.push_back("result: 1 of 1 entries usable");
  ASSERT_GE(checked.lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(checked.lines.begin() + 3, checked.lines.end()), lines);
  ASSERT_TRUE(server.wait_for_events("DATA stored 1\nQUIT\n", 30s)) << server.events();
  const json received = server.received(1);
  EXPECT_EQ(received["mail_from"], "backup@example.org");
  EXPECT_EQ(received["rcpt_tos"], json({"it-admin@example.org"}));
  EXPECT_EQ(received["subject"], "Morvane: Testmail");

  // A refused login: the mail is not sent, and the tool says so.
  write_deployment(kWrongPassword);
  checked = check({"--deployment=" + file.string(), "--test-mail"});
  EXPECT_EQ(checked.status, 1) << checked.out;
  EXPECT_TRUE(checked.has_prefix("deployment: error: the test mail was not sent: ")) << checked.out;
  EXPECT_FALSE(fs::exists(server.message_file(2, ".eml")));

  // Every wrong key is named, and the CA file is looked into.
  write_file(root_ / "mail-ca.pem", "not a certificate\n");
  write_file(file, json{{"SMTPServer", "localhost"},
                        {"SMTP_PORT", 0},
                        {"SMTP_CA_FILE", "mail-ca.pem"},
                        {"USERNAME", ""},
                        {"PASSWORD", kLogin.password},
                        {"sendr", "backup@example.org"},
                        {"destination", "it-admin@example.org"},
                        {"UPDATE_HOST", "https://updates.example.org/"}}
                       .dump());
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  checked = check({"--deployment=" + file.string()});
  EXPECT_EQ(checked.status, 1) << checked.out;
  const std::string prefix =
      "deployment: error: deployment settings file \"" + file.string() + "\": ";
  for (const std::string& line : std::vector<std::string>{
           "deployment: warning: the file is readable by group or others, and it holds the mail "
           "password: make it readable by the program's account only (chmod 600)",
           "deployment: warning: key \"sendr\" is read by no part of the program; did you mean "
           "\"sender\"?",
           prefix + "key \"USERNAME\" must be a non-empty string",
           prefix + "key \"sender\" is missing",
           prefix + "key \"SMTP_PORT\" must be an integer from 1 to 65535",
           "deployment: error: SMTP_CA_FILE \"" + (root_ / "mail-ca.pem").string() +
               "\": holds no PEM certificate",
           prefix + "key \"UPDATE_HOST\" must be a host name or address, optionally followed by "
                    "\":port\" (no scheme and no path)"}) {
    EXPECT_TRUE(checked.has(line)) << line << "\n" << checked.out;
  }
}

}  // namespace
