// The Windows program under Wine: main.exe of the Windows build in a
// temporary tree, with the stand-in engine (tests/wine/fake_engine.cpp) as
// its morvane_windows_64.exe where a test checks the engine's exact argument
// vectors, with the real engine (restic for Windows from
// scripts/fetch-windows-engine) where it backs up for real, and the SMTP
// server of tests/support/smtp_fixture.h on 127.0.0.1. Each test has a Wine
// prefix of its own below the build directory (made on first use, kept for
// the next run) and its own wineserver, started and ended by the fixture.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ports.h"
#include "support/smtp_fixture.h"
#include "support/support.h"
#include "support/tray_support.h"
#include "support/wine_prefix.h"

namespace {

using nlohmann::json;
using testsupport::accepts_connections;
using testsupport::Child;
using testsupport::free_port;
using testsupport::read_file;
using testsupport::record_lines;
using testsupport::split_lines;
using testsupport::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kWindowsBuild = MORVANE_WINDOWS_BUILD_DIR;
const fs::path kWineExec = fs::path(MORVANE_SOURCE_DIR) / "scripts" / "wine-exec";
const fs::path kPrefixes = MORVANE_WINE_PREFIXES;
const fs::path kWindowsEngine = MORVANE_WINDOWS_TEST_ENGINE;
// The ProcessPrng shim that Go programs need under Wine 8, from the Windows
// build (tools/morvane-repo/tool.cmake); never shipped.
const fs::path kPrngShim = kWindowsBuild / "bcryptprimitives.dll";

// What the Windows program writes on standard error when Wine has no display
// for its tray icon.
const std::string kNoDesktopNotice =
    "Morvane: tray icon unavailable: cannot make the tray icon's window: there is no desktop to "
    "show it on\n";

// Wine shows the Linux file system as drive Z:.
std::string windows_path(const fs::path& path) {
  std::string text = "Z:" + fs::absolute(path).lexically_normal().string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

// The log and the console are written in the system's code page, which Wine
// makes 1252 for the locales the tests run in: Latin-1's letters, here all
// that the program writes beyond ASCII.
std::string utf8_from_cp1252(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

// The other way, for the configuration file; only Latin-1's letters.
std::string cp1252_from_utf8(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out += text[i];
    } else {
      const auto next = static_cast<unsigned char>(text[++i]);
      out += static_cast<char>(((byte & 0x03) << 6) | (next & 0x3F));
    }
  }
  return out;
}

// A Wine prefix of the test's own (tests/support/wine_prefix.h), named
// `name` below kPrefixes, Wine run with `env`.
class WinePrefix : public testsupport::WinePrefix {
 public:
  WinePrefix(const std::string& name, std::vector<std::string> env)
      : testsupport::WinePrefix(kWineExec, kPrefixes / name, std::move(env),
                                std::chrono::seconds(180)) {}
};

// The Windows build's programs, or a skip that says how to make them.
#define REQUIRE_WINDOWS_BUILD()                                                               \
  do {                                                                                        \
    for (const char* program : {"main.exe", "morvane_fake_engine.exe"}) {                     \
      if (!fs::exists(kWindowsBuild / program)) {                                             \
        GTEST_SKIP() << (kWindowsBuild / program).string()                                    \
                     << " is missing: make the Windows build first (cmake --preset mingw && " \
                        "cmake --build --preset mingw)";                                      \
      }                                                                                       \
    }                                                                                         \
  } while (false)

// The calls one scenario's engine recorded, one object per call.
std::vector<json> engine_calls(const fs::path& scenario) {
  std::vector<json> calls;
  for (const std::string& line : split_lines(read_file(scenario / "calls.jsonl"))) {
    if (!line.empty()) calls.push_back(json::parse(line));
  }
  return calls;
}

// Recognisable secrets: none may show but in the engine's environment (and,
// for the SMTP password, at the server).
const std::string kPasswordAlpha = "Pw-Alpha-c0ffee";
const std::string kPasswordBeta = "Pw-Beta-be7a00";
const std::string kAwsKeyAlpha = "AKIA-ALPHA-5e2d";
const std::string kAwsSecretAlpha = "Aws-Secret-Alpha-91f3";
const std::string kAwsKeyBeta = "AKIA-BETA-77aa";
const std::string kAwsSecretBeta = "Aws-Secret-Beta-0b1e";
const smtp_fixture::Login kLogin{"backup-user", "Pw-Smtp-4e8c21"};
const std::string kSender = "backup@example.org";
const std::string kDestination = "it-admin@example.org";
const std::string kSummaryPrefix = "INFO:root:Backupprozess beendet: ";

// The report text for the stand-in engine's summary with `files` path
// arguments and exit status 0.
std::string expected_report(int files) {
  return "    Software Version: 7.0\n"
         "    Snapshot ID: 5f1c0e2a9b8d7c6e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e\n"
         "\n"
         "    Returncode: 0\n"
         "\n"
         "    Dateien hinzugefüt: " +
         std::to_string(files) +
         "\n"
         "    Dateien verändert: 0\n"
         "    Neue Verzeichnisse: 1\n"
         "    Veränderte Verzeichnisse: 0\n"
         "    Backupdauer: 1 s\n"
         "    ";
}

class WindowsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    bin_ = root_ / "bin";
    work_ = root_ / "work";
    for (const fs::path& d : {bin_, work_, root_ / "pki", root_ / "smtp"}) {
      fs::create_directories(d);
    }
  }

  // The environment Wine hands on to the program, plus `more`: no display.
  std::vector<std::string> environment(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + root_.string(), "LANG=C.UTF-8"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  // The program with its deployment file and the mail server's CA beside it,
  // the stand-in engine in the working directory.
  void install(const json& deployment) {
    fs::copy_file(kWindowsBuild / "main.exe", bin_ / "main.exe");
    fs::copy_file(kWindowsBuild / "morvane_fake_engine.exe", work_ / "morvane_windows_64.exe");
    write_file(bin_ / "deployment.json", deployment.dump(2));
  }

  testsupport::TempDir dir_;
  fs::path root_, bin_, work_;
};

// Two entries backed up side by side, an invalid one skipped: the start-up
// records, the engine's argument vectors as a Windows program reads them,
// each run's own environment, the summaries in the log and a report mail
// per backup at the TLS server; the end by Ctrl-C.
TEST_F(WindowsProgram, BacksUpEachEntryInItsOwnEnvironmentAndMailsTheReports) {
  REQUIRE_WINDOWS_BUILD();
  smtp_fixture::Pki pki(root_ / "pki");
  smtp_fixture::SmtpServer server(pki, "localhost", "accept", root_ / "smtp", kLogin, 200s);
  fs::copy_file(pki.cert("ca"), bin_ / "mail-ca.pem");
  install({{"SMTPServer", "localhost"},
           {"SMTP_PORT", server.port()},
           {"SMTP_CA_FILE", "mail-ca.pem"},
           {"USERNAME", kLogin.user},
           {"PASSWORD", kLogin.password},
           {"sender", kSender},
           {"destination", kDestination}});

  const fs::path alpha = root_ / "scenario alpha", beta = root_ / "scenario-beta";
  fs::create_directories(alpha);
  fs::create_directories(beta);
  const json config = {{"LOG_LEVEL", "INFO"},
                       {"REPOSITORIES",
                        {{{"REPO_NAME", "Alpha"},
                          {"REPO_URL", windows_path(alpha)},
                          {"REPO_BACKEND", "S3"},
                          {"FILES_TO_BACKUP", "C:\\Daten  \"C:\\Eigene Dateien\"\tD:\\"},
                          {"EXCLUDE_FILES", "*.tmp \"x y\""},
                          {"RESTIC_PASSWORD", kPasswordAlpha},
                          {"RESTIC_PACK_SIZE", "16"},
                          {"BACKUP_INTERVAL", 60},
                          {"AWS_ACCESS_KEY_ID", kAwsKeyAlpha},
                          {"AWS_SECRET_ACCESS_KEY", kAwsSecretAlpha}},
                         {{"REPO_NAME", "Ungültig"}, {"FILES_TO_BACKUP", nullptr}},
                         {{"REPO_NAME", "Beta"},
                          {"REPO_URL", windows_path(beta)},
                          {"REPO_BACKEND", "LOCAL"},
                          {"FILES_TO_BACKUP", "C:\\Büro"},
                          {"EXCLUDE_FILES", ""},
                          {"RESTIC_PASSWORD", kPasswordBeta},
                          {"RESTIC_PACK_SIZE", "32"},
                          {"BACKUP_INTERVAL", 60},
                          {"AWS_ACCESS_KEY_ID", kAwsKeyBeta},
                          {"AWS_SECRET_ACCESS_KEY", kAwsSecretBeta}}}}};
  // Read in the system's code page, like every text file of the program.
  write_file(root_ / "config.json", cp1252_from_utf8(config.dump(2)));

  // The program's own environment: one variable the engine is to inherit,
  // one that each run replaces with its entry's value.
  WinePrefix wine("program", environment({"MORVANE_WINE_MARK=inherited", "RESTIC_PACK_SIZE=99"}));
  ASSERT_TRUE(wine.started());
  const fs::path out = root_ / "stdout.txt", err = root_ / "stderr.txt", log = root_ / "backup.log";
  std::unique_ptr<Child> program =
      wine.run(bin_ / "main.exe", {"--ignored", "two words"}, work_, out, err);
  const auto text_of_log = [&] { return utf8_from_cp1252(read_file(log)); };
  const bool done = testsupport::wait_for(
      [&] {
        return fs::exists(server.message_file(2, ".json")) ||
               text_of_log().find("Konnte Mail nicht senden") != std::string::npos;
      },
      120s);
  if (done) {
    EXPECT_TRUE(server.wait_for_events("DATA stored 2\nQUIT\n", 30s)) << server.events();
  }
  // The tray's thread says that Wine has no desktop for it in its own time,
  // which on a busy machine can come after both mails.
  (void)testsupport::wait_for(
      [&] { return utf8_from_cp1252(read_file(err)).find(kNoDesktopNotice) != std::string::npos; },
      60s);
  program->signal(SIGINT);
  EXPECT_EQ(program->wait(60s), 0);

  const std::string stdout_text = utf8_from_cp1252(read_file(out));
  const std::string stderr_text = utf8_from_cp1252(read_file(err));
  const std::string log_text = text_of_log();
  ASSERT_TRUE(done) << "log:\n"
                    << log_text << "stderr:\n"
                    << stderr_text << "server:\n"
                    << server.output() << server.events();

  // Start-up: the development tree's module directory, the banner, then the
  // tray's word that Wine has no desktop for it.
  const std::vector<std::string> stdout_lines = split_lines(stdout_text);
  ASSERT_FALSE(stdout_lines.empty());
  EXPECT_EQ(stdout_lines[0], windows_path(fs::canonical(MORVANE_SOURCE_DIR) / "src" / "app"));
  EXPECT_EQ(stderr_text, "INFO:main:Morvane 7.0\n" + kNoDesktopNotice);
  std::vector<std::string> records = record_lines(log_text);
  ASSERT_GE(records.size(), 4u) << log_text;
  EXPECT_EQ(records[0], "ERROR:app:Update fehlgeschlagen");
  EXPECT_EQ(records[1], "INFO:app:Füge Repo Alpha zum Scheduler hinzu.");
  EXPECT_EQ(records[2], "ERROR:app:Repo Ungültig hat ungültige Konfiguration.");
  EXPECT_EQ(records[3], "INFO:app:Füge Repo Beta zum Scheduler hinzu.");
  EXPECT_EQ(log_text.find("Konnte Mail nicht senden"), std::string::npos) << log_text;

  struct Run {
    const char* name;
    fs::path scenario;
    std::vector<std::string> paths;
    std::string exclude;
    std::string password, pack_size;
    bool s3;
  };
  const Run runs[] = {
      {"Alpha",
       alpha,
       {"C:\\Daten", "\"C:\\Eigene", "Dateien\"", "D:\\"},
       "--exclude=*.tmp \"x y\"",
       kPasswordAlpha,
       "16",
       true},
      {"Beta", beta, {"C:\\Büro"}, "--exclude=", kPasswordBeta, "32", false},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    EXPECT_NE(stdout_text.find(std::string("Job: ") + run.name + "\n"), std::string::npos)
        << stdout_text;
    const std::vector<json> calls = engine_calls(run.scenario);
    ASSERT_EQ(calls.size(), 2u);
    const std::string url = windows_path(run.scenario);
    // The unlock names the engine's file; the backup leaves the extension to
    // the system, and FILES_TO_BACKUP is split at white space only.
    std::vector<std::string> backup = {".\\morvane_windows_64", "backup", "-r",    url,
                                       "--compression",         "max",    "--json"};
    backup.insert(backup.end(), run.paths.begin(), run.paths.end());
    backup.push_back(run.exclude);
    const std::vector<std::string> unlock = {".\\morvane_windows_64.exe", "-r", url, "unlock"};
    EXPECT_EQ(calls[0]["command"], "unlock");
    EXPECT_EQ(calls[1]["command"], "backup");
    for (const char* reader : {"argv", "shell_argv"}) {
      SCOPED_TRACE(reader);
      EXPECT_EQ(calls[0][reader], json(unlock));
      EXPECT_EQ(calls[1][reader], json(backup)) << calls[1]["command_line"];
    }
    for (const json& call : calls) {
      SCOPED_TRACE(call["command"].get<std::string>());
      const json& env = call["env"];
      EXPECT_EQ(env.value("MORVANE_WINE_MARK", ""), "inherited");
      EXPECT_EQ(env.value("RESTIC_PASSWORD", ""), run.password);
      EXPECT_EQ(env.value("RESTIC_PACK_SIZE", ""), run.pack_size);
      if (run.s3) {
        EXPECT_EQ(env.value("AWS_ACCESS_KEY_ID", ""), kAwsKeyAlpha);
        EXPECT_EQ(env.value("AWS_SECRET_ACCESS_KEY", ""), kAwsSecretAlpha);
      } else {
        EXPECT_FALSE(env.contains("AWS_ACCESS_KEY_ID")) << env.dump();
        EXPECT_FALSE(env.contains("AWS_SECRET_ACCESS_KEY")) << env.dump();
      }
    }
  }

  // One summary record per run, as the engine wrote it.
  std::vector<json> summaries;
  for (const std::string& record : records) {
    if (record.starts_with(kSummaryPrefix)) {
      summaries.push_back(json::parse(record.substr(kSummaryPrefix.size())));
    }
  }
  ASSERT_EQ(summaries.size(), 2u) << log_text;
  std::vector<int> files_new;
  for (const json& summary : summaries) {
    EXPECT_EQ(summary["message_type"], "summary");
    EXPECT_EQ(summary["snapshot_id"],
              "5f1c0e2a9b8d7c6e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e");
    files_new.push_back(summary["files_new"].get<int>());
  }
  std::sort(files_new.begin(), files_new.end());
  EXPECT_EQ(files_new, (std::vector<int>{1, 4}));
  EXPECT_NE(stdout_text.find("Typ: summary Daten: {"), std::string::npos);

  // Two mails over TLS, verified against the CA beside the program: each
  // backup's report under its repository's name.
  EXPECT_FALSE(fs::exists(server.message_file(3, ".json")));
  std::vector<std::string> subjects;
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const json received = server.received(n);
    EXPECT_EQ(received["mail_from"], kSender);
    EXPECT_EQ(received["rcpt_tos"], json({kDestination}));
    EXPECT_EQ(received["auth_login"], kLogin.user);
    const std::string subject = received["subject"].get<std::string>();
    subjects.push_back(subject);
    EXPECT_EQ(received["body"], expected_report(subject == "Backupreport Alpha" ? 4 : 1));
  }
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"Backupreport Alpha", "Backupreport Beta"}));

  const std::string server_output = server.output();
  for (const std::string& secret : {kPasswordAlpha, kPasswordBeta, kAwsKeyAlpha, kAwsSecretAlpha,
                                    kAwsKeyBeta, kAwsSecretBeta, kLogin.password}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(stdout_text.find(secret), std::string::npos);
    EXPECT_EQ(stderr_text.find(secret), std::string::npos);
    EXPECT_EQ(log_text.find(secret), std::string::npos);
    EXPECT_EQ(server_output.find(secret), std::string::npos);
  }
  // The Beta entry's AWS keys reached no process at all.
  for (const fs::path& scenario : {alpha, beta}) {
    const std::string calls = read_file(scenario / "calls.jsonl");
    EXPECT_EQ(calls.find(kAwsKeyBeta), std::string::npos);
    EXPECT_EQ(calls.find(kAwsSecretBeta), std::string::npos);
  }
}

// The tray icon's own checks under Wine without a display: its loop ends
// with a reason, and the program goes on.
TEST_F(WindowsProgram, TrayWithoutADisplayEndsItsLoopWithAReason) {
  REQUIRE_WINDOWS_BUILD();
  WinePrefix wine("tray-headless", environment());
  ASSERT_TRUE(wine.started());
  const fs::path out = root_ / "check.out", err = root_ / "check.err";
  std::unique_ptr<Child> check =
      wine.run(kWindowsBuild / "morvane_tray_wine_check.exe", {"headless"}, root_, out, err);
  EXPECT_EQ(check->wait(60s), 0) << read_file(out) << read_file(err);
  EXPECT_NE(read_file(out).find("the program goes on after it"), std::string::npos)
      << read_file(out);
}

// On a display: the icon's own checks (found on the screen, its menu, its
// return after "TaskbarCreated", "Beenden", a stop with the menu open, a
// failing handler); then the program's icon, used as its user would: the
// menu opened, "Anzeigen", then "Beenden", and the program ends with 0.
TEST_F(WindowsProgram, TrayIconOnADisplayAndBeendenEndsTheProgram) {
  REQUIRE_WINDOWS_BUILD();
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is missing (Debian package xvfb)";
  // Throws, with Xvfb's reason, when it does not start.
  const testsupport::Xvfb display(root_, {"-screen", "0", "1024x768x24", "-nolisten", "tcp"});
  WinePrefix wine("tray-display", environment({"DISPLAY=" + display.display()}));
  ASSERT_TRUE(wine.started());

  {
    const fs::path out = root_ / "check.out", err = root_ / "check.err";
    std::unique_ptr<Child> check =
        wine.run(kWindowsBuild / "morvane_tray_wine_check.exe", {}, root_, out, err);
    ASSERT_EQ(check->wait(120s), 0) << read_file(out) << read_file(err);
  }

  install({{"SMTPServer", "localhost"}});
  write_file(root_ / "config.json", R"({"LOG_LEVEL": "INFO", "REPOSITORIES": []})");
  const fs::path out = root_ / "stdout.txt", err = root_ / "stderr.txt";
  std::unique_ptr<Child> program = wine.run(bin_ / "main.exe", {}, work_, out, err);
  const fs::path user_out = root_ / "user.out", user_err = root_ / "user.err";
  std::unique_ptr<Child> user = wine.run(kWindowsBuild / "morvane_tray_wine_check.exe", {"program"},
                                         root_, user_out, user_err);
  const int used = user->wait(120s);
  EXPECT_EQ(used, 0) << read_file(user_out) << read_file(user_err);
  if (used != 0) program->signal(SIGINT);
  EXPECT_EQ(program->wait(60s), 0) << read_file(err);
  const std::vector<std::string> lines = split_lines(read_file(out));
  ASSERT_EQ(lines.size(), 3u) << read_file(out);
  EXPECT_EQ(lines[0], windows_path(fs::canonical(MORVANE_SOURCE_DIR) / "src" / "app"));
  EXPECT_EQ(lines[1], "Fenster anzeigen");
  EXPECT_EQ(lines[2], "Anwendung beenden");
  // With a tray, nothing but the banner on the error stream, and the word
  // that this configuration backs nothing up.
  EXPECT_EQ(utf8_from_cp1252(read_file(err)),
            "INFO:main:Morvane 7.0\nMorvane: kein gültiges Repo; es wird nichts gesichert\n");
}

const std::string kRealPassword = "Pw-Real-Engine-3a9d71";
const std::string kRestUser = "rest-user";
const std::string kRestPassword = "Pw-Rest-Wine-6b20e4";

// The real engine under Wine: main.exe backs up with restic for Windows to a
// local repository on C: and to rclone's restic REST server with a login,
// both made by the same engine under Wine with `init`; the data lies below a
// non-ASCII path on C:. Each backup's summary is logged and mailed, the
// engine under Wine lists the snapshot, and the Linux engine finds both
// repositories clean with every byte read.
TEST_F(WindowsProgram, BacksUpWithTheRealEngineToALocalAndARestRepository) {
  REQUIRE_WINDOWS_BUILD();
  if (!fs::exists(kWindowsEngine)) {
    GTEST_SKIP() << kWindowsEngine.string()
                 << " is missing: build it with scripts/fetch-windows-engine";
  }
  if (!fs::exists(kPrngShim)) {
    GTEST_SKIP() << kPrngShim.string() << " is missing: make the Windows build first";
  }
  if (!fs::exists("/usr/bin/rclone")) GTEST_SKIP() << "needs rclone (Debian package rclone)";

  // rclone's REST server with a login on 127.0.0.1, its flags from its
  // environment.
  const int port = free_port();
  fs::create_directories(root_ / "rest");
  write_file(root_ / "rclone.conf", "");
  Child rest({"/usr/bin/rclone", "serve", "restic", "--addr", "127.0.0.1:" + std::to_string(port),
              (root_ / "rest").string()},
             root_, root_ / "rclone.out", root_ / "rclone.err",
             {"PATH=/usr/bin:/bin", "HOME=" + root_.string(),
              "RCLONE_CONFIG=" + (root_ / "rclone.conf").string(), "RCLONE_USER=" + kRestUser,
              "RCLONE_PASS=" + kRestPassword});
  ASSERT_TRUE(
      testsupport::wait_for([&] { return !rest.running() || accepts_connections(port); }, 20s));
  ASSERT_TRUE(rest.running()) << read_file(root_ / "rclone.err");
  const std::string rest_url = "rest:http://127.0.0.1:" + std::to_string(port) + "/ablage";
  const std::vector<std::string> rest_login = {"RESTIC_REST_USERNAME=" + kRestUser,
                                               "RESTIC_REST_PASSWORD=" + kRestPassword};

  smtp_fixture::Pki pki(root_ / "pki");
  smtp_fixture::SmtpServer server(pki, "localhost", "accept", root_ / "smtp", kLogin, 200s);
  fs::copy_file(pki.cert("ca"), bin_ / "mail-ca.pem");
  fs::copy_file(kWindowsBuild / "main.exe", bin_ / "main.exe");
  fs::copy_file(kWindowsEngine, work_ / "morvane_windows_64.exe");
  write_file(bin_ / "deployment.json", json({{"SMTPServer", "localhost"},
                                             {"SMTP_PORT", server.port()},
                                             {"SMTP_CA_FILE", "mail-ca.pem"},
                                             {"USERNAME", kLogin.user},
                                             {"PASSWORD", kLogin.password},
                                             {"sender", kSender},
                                             {"destination", kDestination}})
                                           .dump(2));

  WinePrefix wine("real-engine", environment());
  ASSERT_TRUE(wine.started()) << wine.start_output();
  // Go's runtime asks bcryptprimitives.dll for random numbers.
  fs::copy_file(kPrngShim, wine.drive_c() / "windows" / "system32" / "bcryptprimitives.dll",
                fs::copy_options::overwrite_existing);

  // What is backed up: below a name that is not ASCII, on drive C:.
  // (FILES_TO_BACKUP is split at white space, so it holds none.)
  const std::string data_windows = "C:\\Büroablage_Größe";
  const fs::path data = wine.on_linux(data_windows);
  fs::remove_all(data);
  fs::create_directories(data / "Unterordner");
  write_file(data / "Übersicht.txt", "Quartalszahlen für März\n");
  write_file(data / "Unterordner" / "klein.bin", std::string(70000, 'x') + "ende");
  const std::string local_windows = "C:\\Sicherungen\\lokal";
  const fs::path local = wine.on_linux(local_windows);
  fs::remove_all(wine.drive_c() / "Sicherungen");

  // The engine under Wine, with `env` besides the repository's password.
  const auto engine = [&](const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const std::string& name) {
    std::vector<std::string> argv = {kWineExec.string(), wine.path().string(),
                                     (work_ / "morvane_windows_64.exe").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> full = environment({"RESTIC_PASSWORD=" + kRealPassword});
    full.insert(full.end(), env.begin(), env.end());
    const fs::path out = root_ / (name + ".out"), err = root_ / (name + ".err");
    Child child(argv, work_, out, err, full);
    const int status = child.wait(120s);
    EXPECT_EQ(status, 0) << name << ": " << read_file(err);
    return read_file(out);
  };
  (void)engine({"init", "--repo", local_windows}, {}, "init-local");
  (void)engine({"init", "--repo", rest_url}, rest_login, "init-rest");
  ASSERT_TRUE(fs::exists(local / "config"));
  ASSERT_TRUE(fs::exists(root_ / "rest" / "ablage" / "config"));

  const json config = {{"LOG_LEVEL", "INFO"},
                       {"REPOSITORIES",
                        {{{"REPO_NAME", "Lokal"},
                          {"REPO_URL", local_windows},
                          {"REPO_BACKEND", "LOCAL"},
                          {"FILES_TO_BACKUP", data_windows},
                          {"EXCLUDE_FILES", "*.tmp"},
                          {"RESTIC_PASSWORD", kRealPassword},
                          {"RESTIC_PACK_SIZE", "16"},
                          {"BACKUP_INTERVAL", 60}},
                         {{"REPO_NAME", "Ablage"},
                          {"REPO_URL", rest_url},
                          {"REPO_BACKEND", "REST"},
                          {"REST_USER", kRestUser},
                          {"REST_PASSWORD", kRestPassword},
                          {"FILES_TO_BACKUP", data_windows},
                          {"EXCLUDE_FILES", "*.tmp"},
                          {"RESTIC_PASSWORD", kRealPassword},
                          {"RESTIC_PACK_SIZE", "16"},
                          {"BACKUP_INTERVAL", 60}}}}};
  write_file(root_ / "config.json", cp1252_from_utf8(config.dump(2)));

  const fs::path out = root_ / "stdout.txt", err = root_ / "stderr.txt", log = root_ / "backup.log";
  std::unique_ptr<Child> program = wine.run(bin_ / "main.exe", {}, work_, out, err);
  const auto text_of_log = [&] { return utf8_from_cp1252(read_file(log)); };
  const bool done = testsupport::wait_for(
      [&] {
        return fs::exists(server.message_file(2, ".json")) ||
               text_of_log().find("Konnte Mail nicht senden") != std::string::npos;
      },
      150s);
  if (done) {
    EXPECT_TRUE(server.wait_for_events("DATA stored 2\nQUIT\n", 30s)) << server.events();
  }
  program->signal(SIGINT);
  EXPECT_EQ(program->wait(60s), 0);
  const std::string log_text = text_of_log();
  const std::string stdout_text = utf8_from_cp1252(read_file(out));
  const std::string stderr_text = utf8_from_cp1252(read_file(err));
  ASSERT_TRUE(done) << "log:\n"
                    << log_text << "stdout:\n"
                    << stdout_text << "stderr:\n"
                    << stderr_text << "server:\n"
                    << server.output() << server.events();
  EXPECT_EQ(log_text.find("Konnte Mail nicht senden"), std::string::npos) << log_text;
  EXPECT_EQ(log_text.find("ohne Zusammenfassung"), std::string::npos) << log_text;

  // One summary per entry, as restic wrote it: two new files, one snapshot.
  std::vector<json> summaries;
  for (const std::string& record : record_lines(log_text)) {
    if (record.starts_with(kSummaryPrefix)) {
      summaries.push_back(json::parse(record.substr(kSummaryPrefix.size())));
    }
  }
  ASSERT_EQ(summaries.size(), 2u) << log_text;
  std::vector<std::string> snapshot_ids;
  for (const json& summary : summaries) {
    EXPECT_EQ(summary["message_type"], "summary");
    EXPECT_EQ(summary["files_new"], 2);
    EXPECT_EQ(summary["dirs_new"].get<int>() >= 2, true) << summary.dump();
    snapshot_ids.push_back(summary["snapshot_id"].get<std::string>());
    EXPECT_EQ(snapshot_ids.back().size(), 64u) << summary.dump();
  }

  // Each backup's report mail names its snapshot.
  std::map<std::string, std::string> bodies;
  for (int n = 1; n <= 2; ++n) {
    const json received = server.received(n);
    EXPECT_EQ(received["rcpt_tos"], json({kDestination}));
    bodies[received["subject"].get<std::string>()] = received["body"].get<std::string>();
  }
  ASSERT_EQ(bodies.size(), 2u);
  ASSERT_TRUE(bodies.contains("Backupreport Lokal") && bodies.contains("Backupreport Ablage"));
  for (const auto& [subject, body] : bodies) {
    SCOPED_TRACE(subject);
    EXPECT_NE(body.find("    Returncode: 0\n"), std::string::npos) << body;
    EXPECT_NE(body.find("    Dateien hinzugefüt: 2\n"), std::string::npos) << body;
    const bool names_a_snapshot =
        body.find("Snapshot ID: " + snapshot_ids[0] + "\n") != std::string::npos ||
        body.find("Snapshot ID: " + snapshot_ids[1] + "\n") != std::string::npos;
    EXPECT_TRUE(names_a_snapshot) << body;
  }

  // The engine under Wine lists each repository's one snapshot, of the
  // non-ASCII path; the REST server took the login from the environment.
  const std::vector<std::pair<std::string, std::vector<std::string>>> repositories = {
      {local_windows, {}}, {rest_url, rest_login}};
  std::vector<std::string> listed;
  for (const auto& [url, env] : repositories) {
    SCOPED_TRACE(url);
    const std::string text = engine({"snapshots", "--json", "--repo", url}, env, "snapshots");
    const json snapshots = json::parse(text.empty() ? "null" : text);
    ASSERT_TRUE(snapshots.is_array() && snapshots.size() == 1) << text;
    EXPECT_EQ(snapshots[0]["paths"], json({data_windows})) << text;
    listed.push_back(snapshots[0]["id"].get<std::string>());
  }
  std::sort(listed.begin(), listed.end());
  std::sort(snapshot_ids.begin(), snapshot_ids.end());
  EXPECT_EQ(listed, snapshot_ids);
  // Without the login, the REST server refuses.
  {
    std::vector<std::string> argv = {kWineExec.string(),
                                     wine.path().string(),
                                     (work_ / "morvane_windows_64.exe").string(),
                                     "snapshots",
                                     "--repo",
                                     rest_url};
    Child refused(argv, work_, root_ / "refused.out", root_ / "refused.err",
                  environment({"RESTIC_PASSWORD=" + kRealPassword}));
    EXPECT_NE(refused.wait(120s), 0);
  }

  // The Linux engine reads both repositories through and finds them clean,
  // the files under the names they have on Windows.
  const fs::path scratch = root_ / "linux-restic";
  fs::create_directories(scratch);
  for (const auto& [url, env] : repositories) {
    SCOPED_TRACE(url);
    const std::string linux_url = url == local_windows ? local.string() : url;
    std::vector<std::string> argv = {MORVANE_ENGINE, "check", "--read-data", "-r", linux_url};
    std::vector<std::string> linux_env = testsupport::base_environment(scratch);
    linux_env.push_back("RESTIC_PASSWORD=" + kRealPassword);
    linux_env.insert(linux_env.end(), env.begin(), env.end());
    Child check(argv, scratch, scratch / "check.out", scratch / "check.err", linux_env);
    EXPECT_EQ(check.wait(120s), 0)
        << read_file(scratch / "check.out") << read_file(scratch / "check.err");
    EXPECT_NE(read_file(scratch / "check.out").find("no errors were found"), std::string::npos)
        << read_file(scratch / "check.out");
    argv = {MORVANE_ENGINE, "ls", "latest", "-r", linux_url};
    Child ls(argv, scratch, scratch / "ls.out", scratch / "ls.err", linux_env);
    EXPECT_EQ(ls.wait(120s), 0) << read_file(scratch / "ls.err");
    EXPECT_NE(read_file(scratch / "ls.out").find("/C/Büroablage_Größe/Übersicht.txt\n"),
              std::string::npos)
        << read_file(scratch / "ls.out");
  }

  // The secrets reached no output of the program and no mail.
  for (const std::string& secret : {kRealPassword, kRestPassword, kLogin.password}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(stdout_text.find(secret), std::string::npos);
    EXPECT_EQ(stderr_text.find(secret), std::string::npos);
    EXPECT_EQ(log_text.find(secret), std::string::npos);
    EXPECT_EQ(server.output().find(secret), std::string::npos);
  }
  rest.signal(SIGTERM);
  (void)rest.wait(20s);
}

}  // namespace
