// The built program, installed as a copy with its deployment file beside it,
// backs up into a local restic repository and mails the report to a real SMTP
// server (tests/support/smtp_fixture.h) with implicit TLS on 127.0.0.1.

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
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
using testsupport::kHeadlessTrayNotice;
using testsupport::read_file;
using testsupport::record_lines;
using testsupport::split_lines;
using testsupport::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kProgram = MORVANE_PROGRAM;
const char* const kRestic = MORVANE_ENGINE;

// Recognisable secrets: neither may show in any output or log.
const std::string kResticPassword = "Pw-Restic-c41e07";
const smtp_fixture::Login kLogin{"backup-user", "Pw-Smtp-9b2d5e"};

const std::string kRepoName = "Büro-Ablage";
const std::string kSender = "backup@example.org";
const std::string kDestination = "it-admin@example.org";
const std::string kSummaryPrefix = "INFO:root:Backupprozess beendet: ";

using testsupport::base_environment;

// Runs restic with the repository's password.
std::string restic(const std::vector<std::string>& args, const fs::path& scratch) {
  return testsupport::restic(args, kResticPassword, scratch);
}

std::string single_quoted(const std::string& text) {
  std::string quoted = "'";
  quoted += text;
  quoted += '\'';
  return quoted;
}

// The report text for a summary record and return code 0, built here from the
// record's fields so that the program's formatting is checked, not restated.
std::string expected_report(const json& summary) {
  const auto count = [&](const char* key) {
    return std::to_string(summary.at(key).get<std::uint64_t>());
  };
  const auto seconds =
      static_cast<long long>(std::trunc(summary.at("total_duration").get<double>()));
  return "    Software Version: 7.0\n"
         "    Snapshot ID: " +
         summary.at("snapshot_id").get<std::string>() +
         "\n"
         "\n"
         "    Returncode: 0\n"
         "\n"
         "    Dateien hinzugefüt: " +
         count("files_new") +
         "\n"
         "    Dateien verändert: " +
         count("files_changed") +
         "\n"
         "    Neue Verzeichnisse: " +
         count("dirs_new") +
         "\n"
         "    Veränderte Verzeichnisse: " +
         count("dirs_changed") +
         "\n"
         "    Backupdauer: " +
         std::to_string(seconds) +
         " s\n"
         "    ";
}

TEST(ProgramMailsReport, BackupEndsWithTheReportMailAtTheServer) {
  testsupport::TempDir dir;
  const fs::path root = dir.path();
  const fs::path bin = root / "bin", work = root / "work", data = root / "data";
  const fs::path repo = root / "repo";
  for (const fs::path& d : {bin, work, data / "Ordner", root / "pki", root / "smtp"}) {
    fs::create_directories(d);
  }

  smtp_fixture::Pki pki(root / "pki");
  smtp_fixture::SmtpServer server(pki, "localhost", "accept", root / "smtp", kLogin, 280s);

  // The installation: the program and, beside it, its deployment file and
  // the mail server's CA, named relative to that file.
  fs::copy_file(kProgram, bin / "main");
  fs::permissions(bin / "main", fs::perms::owner_all);
  fs::copy_file(pki.cert("ca"), bin / "mail-ca.pem");
  const json deployment = {{"SMTPServer", "localhost"},     {"SMTP_PORT", server.port()},
                           {"SMTP_CA_FILE", "mail-ca.pem"}, {"USERNAME", kLogin.user},
                           {"PASSWORD", kLogin.password},   {"sender", kSender},
                           {"destination", kDestination}};
  write_file(bin / "deployment.json", deployment.dump(2));
  fs::permissions(bin / "deployment.json", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(kRestic, work / "morvane_linux_64");

  write_file(data / "notiz.txt", "Termin am Montag\n");
  write_file(data / "Ordner" / "brief.txt", "Sehr geehrte Damen und Herren\n");
  write_file(data / "Ordner" / "tabelle.csv", "a;b\n1;2\n");
  (void)restic({"init", "-r", repo.string()}, root);

  const json config = {{"LOG_LEVEL", "INFO"},
                       {"REPOSITORIES",
                        {{{"REPO_NAME", kRepoName},
                          {"REPO_URL", repo.string()},
                          {"REPO_BACKEND", "LOCAL"},
                          {"FILES_TO_BACKUP", single_quoted(data.string())},
                          {"EXCLUDE_FILES", "*.tmp"},
                          {"RESTIC_PASSWORD", kResticPassword},
                          {"RESTIC_PACK_SIZE", "16"},
                          {"BACKUP_INTERVAL", 60}}}}};
  write_file(root / "config.json", config.dump(2));
  fs::permissions(root / "config.json", fs::perms::owner_read | fs::perms::owner_write);

  const fs::path out = root / "stdout.txt", err = root / "stderr.txt", log = root / "backup.log";
  Child program({(bin / "main").string()}, work, out, err, base_environment(root));
  // Until the mail is stored or the log says that it failed.
  testsupport::wait_for(
      [&] {
        return server.events().find("DATA stored 1\n") != std::string::npos ||
               read_file(log).find("Konnte Mail nicht senden") != std::string::npos;
      },
      120s);
  const bool stored = fs::exists(server.message_file(1, ".json"));
  if (stored) {
    EXPECT_TRUE(server.wait_for_events("DATA stored 1\nQUIT\n", 30s)) << server.events();
  }
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);

  const std::string stdout_text = read_file(out), stderr_text = read_file(err);
  const std::string log_text = read_file(log), server_output = server.output();
  ASSERT_TRUE(stored) << "no mail arrived\nlog:\n"
                      << log_text << "stderr:\n"
                      << stderr_text << "server:\n"
                      << server_output << server.events();

  // The copy is a development build: its module directory is the source
  // tree's src/app, while it found deployment.json in its own directory.
  const std::vector<std::string> stdout_lines = split_lines(stdout_text);
  ASSERT_FALSE(stdout_lines.empty());
  EXPECT_EQ(stdout_lines[0],
            (fs::canonical(MORVANE_TESTS_DIR).parent_path() / "src" / "app").string());
  EXPECT_EQ(stderr_text, "INFO:main:Morvane 7.0\n" + kHeadlessTrayNotice);
  EXPECT_EQ(log_text.find("Konnte Mail nicht senden"), std::string::npos) << log_text;
  // The end's own record appears when SIGTERM came while the run was still
  // returning after the mail.
  std::vector<std::string> records = record_lines(log_text);
  std::erase_if(records, [](const std::string& record) {
    return record.starts_with("INFO:app:Programm wird beendet");
  });
  // The deployment holds the mail keys only: the mail went out, while the
  // update search at start and the one scheduled search failed for want of
  // an update server.
  const std::string scheduled_search_failed =
      "ERROR:sched:Job \"update search " + kRepoName + "\" raised an error";
  EXPECT_EQ(std::erase(records, scheduled_search_failed), 1u) << log_text;
  const std::string no_update_host = "deployment settings file \"" +
                                     (fs::canonical(bin) / "deployment.json").string() +
                                     "\": key \"UPDATE_HOST\" is missing\n";
  const std::size_t first = log_text.find(no_update_host);
  EXPECT_NE(first, std::string::npos) << log_text;
  EXPECT_NE(log_text.find(no_update_host, first + 1), std::string::npos) << log_text;
  ASSERT_EQ(records.size(), 3u) << log_text;
  EXPECT_EQ(records[0], "ERROR:app:Update fehlgeschlagen");
  EXPECT_EQ(records[1], "INFO:app:Füge Repo " + kRepoName + " zum Scheduler hinzu.");
  ASSERT_EQ(records[2].rfind(kSummaryPrefix, 0), 0u) << records[2];
  const json summary = json::parse(records[2].substr(kSummaryPrefix.size()));
  EXPECT_EQ(summary["files_new"], 3);

  // Exactly one mail, as sent: encoded words for the subject on the wire.
  EXPECT_FALSE(fs::exists(server.message_file(2, ".eml")));
  const std::string raw = read_file(server.message_file(1, ".eml"));
  const std::string header =
      "Content-Type: text/plain; charset=\"utf-8\"\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Subject: =?utf-8?b?QmFja3VwcmVwb3J0IELDvHJvLUFibGFnZQ==?=\r\n"
      "From: backup@example.org\r\n"
      "\r\n";
  EXPECT_EQ(raw.substr(0, header.size()), header);

  // As a mail reader decodes it, and the envelope.
  const json received = server.received(1);
  EXPECT_EQ(received["mail_from"], kSender);
  EXPECT_EQ(received["rcpt_tos"], json({kDestination}));
  EXPECT_EQ(received["auth_login"], kLogin.user);
  EXPECT_EQ(received["subject"], "Backupreport " + kRepoName);
  const std::string body = received["body"].get<std::string>();
  EXPECT_EQ(body, expected_report(summary));

  // The snapshot the mail reports is the one in the repository. restic 0.14
  // reports the short form of the id in its summary, later versions the full id.
  const std::string id_prefix = "    Snapshot ID: ";
  const std::size_t id_start = body.find(id_prefix);
  ASSERT_NE(id_start, std::string::npos) << body;
  const std::size_t id_end = body.find('\n', id_start);
  const std::string mailed_id =
      body.substr(id_start + id_prefix.size(), id_end - id_start - id_prefix.size());
  const json snapshots = json::parse(restic({"snapshots", "--json", "-r", repo.string()}, root));
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_TRUE(mailed_id == snapshots[0]["short_id"] || mailed_id == snapshots[0]["id"])
      << mailed_id << " is not " << snapshots[0]["id"];

  for (const std::string& secret : {kResticPassword, kLogin.password}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(stdout_text.find(secret), std::string::npos);
    EXPECT_EQ(stderr_text.find(secret), std::string::npos);
    EXPECT_EQ(log_text.find(secret), std::string::npos);
    EXPECT_EQ(server_output.find(secret), std::string::npos);
  }
}

}  // namespace
