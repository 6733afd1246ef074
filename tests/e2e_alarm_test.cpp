// The built program tells the admin when backups stop: a failing entry beside
// a working one gives one failure mail and the working one's report; an entry
// whose last success, by the state file, lies eight days back is mailed as
// overdue at start, then reported and mailed as recovered. All mails reach the
// real SMTP server (tests/support/smtp_fixture.h) over TLS on 127.0.0.1.

#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/smtp_fixture.h"
#include "support/support.h"

namespace {

using nlohmann::json;
using testsupport::base_environment;
using testsupport::Child;
using testsupport::read_file;
using testsupport::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kResticPassword = "Pw-Restic-7e21aa";
const smtp_fixture::Login kLogin{"backup-user", "Pw-Smtp-5c0f3d"};

// An installed copy of the program with its deployment file, the engine,
// a mail server and data to back up.
class ProgramAlarms : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& d : {bin_, work_, data_, root_ / "pki", root_ / "smtp"}) {
      fs::create_directories(d);
    }
    pki_ = std::make_unique<smtp_fixture::Pki>(root_ / "pki");
    server_ = std::make_unique<smtp_fixture::SmtpServer>(*pki_, "localhost", "accept",
                                                         root_ / "smtp", kLogin, 280s);
    fs::copy_file(MORVANE_PROGRAM, bin_ / "main");
    fs::permissions(bin_ / "main", fs::perms::owner_all);
    fs::copy_file(pki_->cert("ca"), bin_ / "mail-ca.pem");
    const json deployment = {{"SMTPServer", "localhost"},
                             {"SMTP_PORT", server_->port()},
                             {"SMTP_CA_FILE", "mail-ca.pem"},
                             {"USERNAME", kLogin.user},
                             {"PASSWORD", kLogin.password},
                             {"sender", "backup@example.org"},
                             {"destination", "it-admin@example.org"}};
    write_file(bin_ / "deployment.json", deployment.dump(2));
    fs::permissions(bin_ / "deployment.json", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(MORVANE_ENGINE, work_ / "morvane_linux_64");
    write_file(data_ / "notiz.txt", "Termin am Montag\n");
  }

  json entry(const std::string& name, const fs::path& repo) const {
    std::string files = "'";
    files += data_.string();
    files += '\'';
    return {{"REPO_NAME", name},        {"REPO_URL", repo.string()},
            {"REPO_BACKEND", "LOCAL"},  {"FILES_TO_BACKUP", files},
            {"EXCLUDE_FILES", "*.tmp"}, {"RESTIC_PASSWORD", kResticPassword},
            {"RESTIC_PACK_SIZE", "16"}, {"BACKUP_INTERVAL", 60}};
  }

  void init_repository(const fs::path& repo) {
    (void)testsupport::restic({"init", "-r", repo.string()}, kResticPassword, root_);
  }

  // Runs the program until `mails` mails are stored (or two minutes
  // passed), then ends it; returns the subjects in the order received.
  std::vector<std::string> run_until_mails(const json& repositories, int mails) {
    const json config = {{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", repositories}};
    write_file(root_ / "config.json", config.dump(2));
    fs::permissions(root_ / "config.json", fs::perms::owner_read | fs::perms::owner_write);
    Child program({(bin_ / "main").string()}, work_, root_ / "stdout.txt", root_ / "stderr.txt",
                  base_environment(root_));
    std::string stored = "DATA stored ";
    stored += std::to_string(mails);
    stored += '\n';
    const bool all = server_->wait_for_events(stored, 120s);
    // A further mail would come right after the last one: give it a moment.
    std::this_thread::sleep_for(1s);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
    EXPECT_TRUE(all) << "log:\n"
                     << read_file(root_ / "backup.log") << "server:\n"
                     << server_->output() << server_->events();
    std::vector<std::string> subjects;
    for (int n = 1; fs::exists(server_->message_file(n, ".json")); ++n) {
      subjects.push_back(server_->received(n)["subject"].get<std::string>());
    }
    return subjects;
  }

  std::string body_of(const std::string& subject) const {
    for (int n = 1; fs::exists(server_->message_file(n, ".json")); ++n) {
      const json mail = server_->received(n);
      if (mail["subject"] == subject) return mail["body"].get<std::string>();
    }
    return {};
  }

  void expect_no_secret_anywhere() {
    for (const fs::path& file :
         {root_ / "stdout.txt", root_ / "stderr.txt", root_ / "backup.log", root_ / "state.json"}) {
      const std::string text = read_file(file);
      for (const std::string& secret : {kResticPassword, kLogin.password}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << file;
      }
    }
  }

  testsupport::TempDir dir_;
  fs::path root_ = dir_.path();
  fs::path bin_ = root_ / "bin", work_ = root_ / "work", data_ = root_ / "data";
  std::unique_ptr<smtp_fixture::Pki> pki_;
  std::unique_ptr<smtp_fixture::SmtpServer> server_;
};

TEST_F(ProgramAlarms, AFailingEntryIsMailedOnceBesideTheWorkingOnesReport) {
  const fs::path good = root_ / "repo-gut", missing = root_ / "repo-fehlt";
  init_repository(good);
  const json repositories = json::array({entry("Gut", good), entry("Kaputt", missing)});
  std::vector<std::string> subjects = run_until_mails(repositories, 2);
  EXPECT_EQ(std::multiset<std::string>(subjects.begin(), subjects.end()),
            (std::multiset<std::string>{"Backupreport Gut", "Backup fehlgeschlagen Kaputt"}));
  const std::string body = body_of("Backup fehlgeschlagen Kaputt");
  for (const std::string& line :
       {std::string("    Repo: Kaputt\n"), "    Repository: " + missing.string() + "\n",
        std::string("    Software Version: 7.0\n"), std::string("    Exit-Status: 10\n"),
        std::string("    Grund: Backup von Repo Kaputt ohne Zusammenfassung beendet (Exit-Status "
                    "10): Repository existiert nicht (restic init?)\n"),
        std::string("    Fehlschläge in Folge: 1\n"),
        std::string("    Letzte erfolgreiche Sicherung: noch nie\n")}) {
    EXPECT_NE(body.find(line), std::string::npos) << line << "\nin:\n" << body;
  }

  // The state file: whole, the owner's alone, both entries.
  const fs::path state_file = root_ / "state.json";
  EXPECT_EQ(fs::status(state_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const json state = json::parse(read_file(state_file));
  ASSERT_EQ(state["entries"].size(), 2u);
  EXPECT_EQ(state["entries"][0]["last_result"], "success");
  EXPECT_EQ(state["entries"][1]["failures_in_row"], 1);
  EXPECT_EQ(state["entries"][1]["last_failure"]["exit_status"], 10);
  expect_no_secret_anywhere();

  // The next start fails again: no second failure mail within the day.
  const std::size_t before = subjects.size();
  subjects = run_until_mails(repositories, 3);
  ASSERT_GE(subjects.size(), before);
  subjects.erase(subjects.begin(), subjects.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(subjects, std::vector<std::string>{"Backupreport Gut"});
  EXPECT_EQ(json::parse(read_file(state_file))["entries"][1]["failures_in_row"], 2);
}

TEST_F(ProgramAlarms, EightDaysWithoutBackupAreMailedAtStartAndTheRecoveryAfter) {
  const fs::path repo = root_ / "repo";
  init_repository(repo);
  const auto days_ago = [](int days) {
    const std::time_t t = std::time(nullptr) - days * 86400;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return std::string(text);
  };
  const json state = {{"format", 1},
                      {"entries",
                       {{{"name", "Ablage"},
                         {"repository", repo.string()},
                         {"first_attempt", days_ago(30)},
                         {"last_success", {{"time", days_ago(8)}, {"snapshot_id", "alt"}}}}}}};
  write_file(root_ / "state.json", state.dump());
  const std::vector<std::string> subjects =
      run_until_mails(json::array({entry("Ablage", repo)}), 3);
  EXPECT_EQ(subjects,
            (std::vector<std::string>{"Keine Sicherung seit 8 Tagen: Ablage", "Backupreport Ablage",
                                      "Backup wieder erfolgreich Ablage"}));
  const std::string log = read_file(root_ / "backup.log");
  EXPECT_NE(log.find("WARNING:app:Repo Ablage: keine Sicherung seit 8 Tagen (letzte erfolgreiche "
                     "Sicherung: " +
                     days_ago(8).substr(0, 10)),
            std::string::npos)
      << log;
  expect_no_secret_anywhere();
}

}  // namespace
