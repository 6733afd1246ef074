// Backup runs against a fake engine that writes what the real one will not
// write on demand: broken lines, odd line ends, huge lines, no summary.

#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/backup/backup.h"
#include "app/config/deployment.h"
#include "log/log.h"
#include "proc/process.h"
#include "support/capture_stream.h"
#include "support/support.h"

namespace {

using nlohmann::json;
using testsupport::read_file;
using testsupport::record_lines;
using testsupport::split_lines;
using testsupport::write_file;
namespace fs = std::filesystem;

extern "C" char** environ;

const std::string kSummary =
    R"({"message_type":"summary","files_new":2,"files_changed":1,"files_unmodified":0,)"
    R"("dirs_new":1,"dirs_changed":0,"dirs_unmodified":0,"total_duration":1.5,"snapshot_id":"abc123"})";

class EngineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = dir_.path() / "work";
    fs::create_directories(work_);
    fs::create_symlink(fs::path(MORVANE_SOURCE_DIR) / "tests" / "fake_engine.py",
                       work_ / "morvane_linux_64");
    old_cwd_ = fs::current_path();
    fs::current_path(work_);
    app::set_deployment_file(dir_.path() / "no-deployment.json");
    logging::log_to_file(dir_.path() / "test.log", logging::Level::kDebug);
  }
  void TearDown() override {
    logging::log_to_stderr(logging::Level::kDebug);
    fs::current_path(old_cwd_);
  }

  // A scenario directory for the fake engine and an entry that points at it.
  json scenario(const std::string& name, const std::string& out, const std::string& err = "",
                int exit_code = 0, const char* backend = "LOCAL") {
    fs::path dir = dir_.path() / name;
    fs::create_directories(dir);
    write_file(dir / "stdout.bin", out);
    write_file(dir / "stderr.bin", err);
    write_file(dir / "exit_code", std::to_string(exit_code));
    return json{{"REPO_NAME", name},        {"REPO_URL", dir.string()},
                {"REPO_BACKEND", backend},  {"FILES_TO_BACKUP", "/data"},
                {"EXCLUDE_FILES", "*.tmp"}, {"RESTIC_PASSWORD", "pw-" + name},
                {"RESTIC_PACK_SIZE", "16"}, {"BACKUP_INTERVAL", 60}};
  }

  std::vector<json> calls(const std::string& name) {
    std::vector<json> result;
    for (const auto& line : split_lines(read_file(dir_.path() / name / "calls.jsonl"))) {
      result.push_back(json::parse(line));
    }
    return result;
  }

  // Runs one backup with standard output captured; returns the console lines.
  std::vector<std::string> run(const json& repo, bool print_progress = true) {
    fs::path out = dir_.path() / "stdout.txt";
    {
      testsupport::CaptureStdout capture(out);
      (void)app::backup(repo, print_progress);
    }
    return split_lines(read_file(out));
  }

  std::vector<std::string> log_records() {
    return record_lines(read_file(dir_.path() / "test.log"));
  }
  std::string log_text() { return read_file(dir_.path() / "test.log"); }

  testsupport::TempDir dir_;
  fs::path work_;
  fs::path old_cwd_;
};

TEST_F(EngineRun, HandlesEveryKindOfLineAsItComes) {
  const std::string out =
      "\n   \t\n"
      "not json at all\r\n"
      "  {\"message_type\":\"status\",\"percent_done\":0.5}  \r"
      "{\"no_type\":true}\n"
      "{\"message_type\":7}\r\n" +
      kSummary +
      "\n"
      "{\"message_type\":\"verbose_status\",\"action\":\"new\"}\n"
      "trailing garbage";
  json repo = scenario("mixed", out);
  EXPECT_EQ(run(repo),
            (std::vector<std::string>{
                "Job: mixed",
                "Kein gültiges JSON: not json at all",
                R"(Typ: status Daten: {"message_type":"status","percent_done":0.5})",
                R"(Typ: - Daten: {"no_type":true})",
                R"(Typ: 7 Daten: {"message_type":7})",
                "Typ: summary Daten: " + kSummary,
                R"(Typ: verbose_status Daten: {"message_type":"verbose_status","action":"new"})",
                "Kein gültiges JSON: trailing garbage",
            }));
  auto records = log_records();
  ASSERT_EQ(records.size(), 2u) << log_text();
  EXPECT_EQ(records[0], "INFO:root:Backupprozess beendet: " + kSummary);
  EXPECT_EQ(records[1], "ERROR:app:Konnte Mail nicht senden");

  auto engine_calls = calls("mixed");
  ASSERT_EQ(engine_calls.size(), 2u);
  EXPECT_EQ(engine_calls[0]["argv"],
            json::parse(R"(["./morvane_linux_64","-r",")" + repo["REPO_URL"].get<std::string>() +
                        R"(","unlock"])"));
  EXPECT_EQ(
      engine_calls[1]["argv"],
      json::parse(R"(["./morvane_linux_64","backup","-r",")" + repo["REPO_URL"].get<std::string>() +
                  R"(","--compression","max","--json","/data","--exclude=*.tmp"])"));
}

TEST_F(EngineRun, EverySummaryIsLoggedAndReported) {
  json repo = scenario("twice", kSummary + "\n" + kSummary + "\n", "", 3);
  write_file(dir_.path() / "twice" / "unlock_exit_code", "9");  // does not stop the run
  (void)run(repo);
  // Both are logged as they come; their reports wait for the exit status.
  EXPECT_EQ(log_records(), (std::vector<std::string>{
                               "INFO:root:Backupprozess beendet: " + kSummary,
                               "INFO:root:Backupprozess beendet: " + kSummary,
                               "ERROR:app:Konnte Mail nicht senden",
                               "ERROR:app:Konnte Mail nicht senden",
                           }));
}

TEST_F(EngineRun, EngineWarningsAreLoggedBoundedAndMakeTheRunPartial) {
  // restic 0.18: plain text for a path that is missing, "error" records for
  // files it cannot read, and the exit_error record of status 3 last.
  std::string err = "/srv/daten does not exist, skipping\n";
  err += R"({"message_type":"error","error":{"message":"/srv/x: open /srv/x: permission denied"},)"
         R"("during":"archival","item":"/srv/x"})"
         "\n";
  for (int i = 1; i <= 21; ++i) err += "pw-warn-secret in line " + std::to_string(i) + "\n";
  err +=
      R"({"message_type":"exit_error","code":3,"message":"Warning: at least one source file could not be read"})"
      "\n";
  json repo = scenario("warn", kSummary + "\n", err, 3);
  repo["RESTIC_PASSWORD"] = "pw-warn-secret";
  fs::path out = dir_.path() / "stdout.txt";
  app::BackupResult result;
  {
    testsupport::CaptureStdout capture(out);
    result = app::backup(repo);
  }
  EXPECT_TRUE(result.succeeded());
  EXPECT_TRUE(result.partial());
  EXPECT_EQ(result.warnings, 23);
  EXPECT_EQ(result.snapshot_id, "abc123");
  EXPECT_EQ(result.files_new, 2u);
  std::vector<std::string> expected = {
      "WARNING:app:Repo warn: Warnung der Engine: /srv/daten does not exist, skipping",
      "WARNING:app:Repo warn: Warnung der Engine: /srv/x: open /srv/x: permission denied"};
  for (int i = 1; i <= 18; ++i) {
    expected.push_back("WARNING:app:Repo warn: Warnung der Engine: *** in line " +
                       std::to_string(i));
  }
  expected.push_back("WARNING:app:Repo warn: 3 weitere Warnungen der Engine");
  expected.push_back("ERROR:app:Konnte Mail nicht senden");
  std::vector<std::string> records = log_records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front(), "INFO:root:Backupprozess beendet: " + kSummary);
  records.erase(records.begin());
  EXPECT_EQ(records, expected);
}

TEST_F(EngineRun, ARunWithoutSummaryGivesTheLoggedReasonAndNoWarnings) {
  json repo = scenario("gone", "", "Fatal: repository does not exist\n", 10);
  app::BackupResult result = app::BackupResult{};
  {
    testsupport::CaptureStdout capture(dir_.path() / "stdout.txt");
    result = app::backup(repo);
  }
  EXPECT_FALSE(result.succeeded());
  EXPECT_EQ(result.exit_status, 10);
  EXPECT_EQ(result.warnings, 0);
  EXPECT_EQ(result.reason,
            "Backup von Repo gone ohne Zusammenfassung beendet (Exit-Status 10): Repository "
            "existiert nicht (restic init?)");
  EXPECT_NE(result.details.find("Fatal: repository does not exist"), std::string::npos);
}

TEST_F(EngineRun, OutputAfterTheSummaryIsReadWhileTheEngineFinishes) {
  // Far more than a pipe holds after the summary: an engine that nobody reads
  // would block on it and never exit. The alarm ends a blocked engine, which
  // then has written only part of it.
  constexpr int kLines = 20000;
  std::string out = kSummary + "\n";
  for (int i = 0; i < kLines; ++i) {
    out += R"({"message_type":"verbose_status","item":")" + std::to_string(i) + "\"}\n";
  }
  json repo = scenario("flood", out, "", 4);
  write_file(dir_.path() / "flood" / "alarm", "30");
  const std::vector<std::string> console = run(repo);
  ASSERT_EQ(console.size(), 2u + kLines);
  EXPECT_EQ(console.back(),
            "Typ: verbose_status Daten: "
            R"({"message_type":"verbose_status","item":")" +
                std::to_string(kLines - 1) + "\"}");
  EXPECT_EQ(log_records(), (std::vector<std::string>{
                               "INFO:root:Backupprozess beendet: " + kSummary,
                               "ERROR:app:Konnte Mail nicht senden",
                           }));
}

TEST_F(EngineRun, RecordsKeepTheirExactBytesOnTheConsoleAndInTheLog) {
  // A summary whose message_type comes twice: the last value counts, in the
  // first place.
  const std::string twice =
      R"({"message_type":"status","files_new":2,"files_changed":1,"dirs_new":1,"dirs_changed":0,)"
      R"("total_duration":1e-7,"snapshot_id":"abc","message_type":"summary"})";
  const std::string out =
      R"({"message_type":"status","s":"\u001b[2J\ud83d\ude00 \u00fc\/","f":1e300,"n":-0,)"
      R"("u":18446744073709551615,"g":0.1, "e" : [ ], "o":{"z":null,"a":[true,false]}})"
      "\n"
      R"({"message_type":"st\u0007atus\nx"})"
      "\n"
      "{\"message_type\":\"status\",\"s\":\"\xff\"}\n" +
      twice + "\n";
  json repo = scenario("bytes", out);
  EXPECT_EQ(run(repo),
            (std::vector<std::string>{
                "Job: bytes",
                R"(Typ: status Daten: {"message_type":"status","s":"\u001b[2J😀 ü/","f":1e+300,)"
                R"("n":0,"u":18446744073709551615,"g":0.1,"e":[],"o":{"z":null,"a":[true,false]}})",
                R"(Typ: st\x07atus\nx Daten: {"message_type":"st\u0007atus\nx"})",
                R"(Kein gültiges JSON: {"message_type":"status","s":"\xff"})",
                R"(Typ: summary Daten: {"message_type":"summary","files_new":2,"files_changed":1,)"
                R"("dirs_new":1,"dirs_changed":0,"total_duration":1e-07,"snapshot_id":"abc"})",
            }));
  EXPECT_EQ(
      log_records().at(0),
      R"(INFO:root:Backupprozess beendet: {"message_type":"summary","files_new":2,)"
      R"("files_changed":1,"dirs_new":1,"dirs_changed":0,"total_duration":1e-07,"snapshot_id":"abc"})");
}

TEST_F(EngineRun, LinesTheDecoderCannotHoldAreNotJson) {
  const std::string deep = std::string(80000, '[') + std::string(80000, ']');
  struct Case {
    const char* what;
    std::string line;
  };
  const Case cases[] = {
      {"80,000 nested arrays", deep},
      {"a number out of range", R"({"message_type":"status","percent_done":1e400})"},
      {"a negative number out of range", R"({"message_type":"status","x":-1e400})"},
      {"513 nested objects, unclosed", std::string(513, '{')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("odd") + std::to_string(&c - cases);
    fs::resize_file(dir_.path() / "test.log", 0);
    json repo = scenario(name, c.line + "\n" + kSummary + "\n");
    EXPECT_EQ(run(repo), (std::vector<std::string>{"Job: " + name, "Kein gültiges JSON: " + c.line,
                                                   "Typ: summary Daten: " + kSummary}));
    EXPECT_EQ(log_records().at(0), "INFO:root:Backupprozess beendet: " + kSummary);
  }
  // 512 levels are still a record's value.
  std::string nested = std::string(511, '[') + std::string(511, ']');
  const std::string line = R"({"message_type":"status","n":)" + nested + "}";
  json repo = scenario("deep-enough", line + "\n");
  EXPECT_EQ(run(repo).at(1), "Typ: status Daten: " + line);
}

TEST_F(EngineRun, ControlCharactersNeverReachTheLogOrConsoleRaw) {
  const std::string name = std::string("evil\nINFO:root:Backupprozess beendet: forged\x1b[2J\a\r") +
                           std::string(1, '\0') + "end";
  json repo = scenario("ctl", "\x1b]0;title\x07 not json\n{\"message_type\":\"status\"}\n",
                       "Fatal:\x1b[31m red\rERROR:app:forged\n", 1);
  repo["REPO_NAME"] = name;
  const std::vector<std::string> console = run(repo);
  const std::string shown =
      "evil\\nINFO:root:Backupprozess beendet: forged\\x1b[2J\\x07\\r\\x00end";
  EXPECT_EQ(console, (std::vector<std::string>{
                         "Job: " + shown,
                         "Kein gültiges JSON: \\x1b]0;title\\x07 not json",
                         R"(Typ: status Daten: {"message_type":"status"})",
                     }));
  const std::string text = log_text();
  EXPECT_EQ(text, "ERROR:app:Backup von Repo " + shown +
                      " ohne Zusammenfassung beendet (Exit-Status 1)\n"
                      "  Repository: " +
                      repo["REPO_URL"].get<std::string>() +
                      "\n"
                      "  Fehlerausgabe der Engine:\n"
                      "  Fatal:\\x1b[31m red\n"
                      "  ERROR:app:forged\n");
}

TEST_F(EngineRun, TheEnginesErrorOutputNeverShowsTheEntrysSecrets) {
  struct Case {
    const char* what;
    std::string password;
    std::string err;       // what the engine writes on standard error
    std::string expected;  // the detail line of the log
  };
  const Case cases[] = {
      {"an engine that prints its environment", "Sup3r-S3cret-Passw0rd",
       "RESTIC_PASSWORD=Sup3r-S3cret-Passw0rd\nAWS_SECRET_ACCESS_KEY=aws-Secret-Key-4711\n",
       "  RESTIC_PASSWORD=***\n  AWS_SECRET_ACCESS_KEY=***\n"},
      {"a password too short to mask leaves words whole", "t",
       "Fatal: wrong password or no key found\n", "  Fatal: wrong password or no key found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("secret") + std::to_string(&c - cases);
    fs::resize_file(dir_.path() / "test.log", 0);
    json repo = scenario(name, "", c.err, 1, "S3");
    repo["RESTIC_PASSWORD"] = c.password;
    repo["AWS_ACCESS_KEY_ID"] = "AKIA-Example-Key-Id";
    repo["AWS_SECRET_ACCESS_KEY"] = "aws-Secret-Key-4711";
    (void)run(repo);
    const std::string text = log_text();
    EXPECT_EQ(text, "ERROR:app:Backup von Repo " + name +
                        " ohne Zusammenfassung beendet (Exit-Status 1)\n"
                        "  Repository: " +
                        repo["REPO_URL"].get<std::string>() +
                        "\n"
                        "  Fehlerausgabe der Engine:\n" +
                        c.expected);
  }
}

TEST_F(EngineRun, WithoutProgressPrintsOnlyTheJobLine) {
  json repo = scenario("quiet", "garbage\n{\"message_type\":\"status\"}\n" + kSummary + "\n");
  EXPECT_EQ(run(repo, false), std::vector<std::string>{"Job: quiet"});
  EXPECT_EQ(log_records().at(0), "INFO:root:Backupprozess beendet: " + kSummary);
}

TEST_F(EngineRun, NoSummaryIsAnErrorWithTheEnginesLastWords) {
  std::string err;
  for (int i = 1; i <= 30; ++i) err += "Fatal: line " + std::to_string(i) + "\n";
  json repo = scenario("broken", "{\"message_type\":\"status\"}\n", err, 3);
  (void)run(repo);
  std::string text = log_text();
  auto records = record_lines(text);
  ASSERT_EQ(records.size(), 1u) << text;
  EXPECT_EQ(records[0],
            "ERROR:app:Backup von Repo broken ohne Zusammenfassung beendet (Exit-Status 3)");
  EXPECT_EQ(text.find("Fatal: line 10\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Fatal: line 11\n  Fatal: line 12\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Fatal: line 30\n"), std::string::npos) << text;
}

TEST_F(EngineRun, AnUnlockThatRulesOutTheBackupEndsTheRunWithOneRecord) {
  const std::string secret = "Unlock-Secret-31337";
  struct Case {
    int unlock_status;
    bool backup_runs;
    std::string record;  // the log's only record
    std::string stderr_text;
  };
  const std::string head = "ERROR:app:Backup von Repo unlock";
  const Case cases[] = {
      {10, false,
       " ohne Zusammenfassung beendet (Exit-Status 10): Repository existiert nicht "
       "(restic init?)",
       ""},
      {12, false,
       " ohne Zusammenfassung beendet (Exit-Status 12): Falsches Passwort "
       "(RESTIC_PASSWORD?)",
       ""},
      // Any other failure of the unlock: its words on the console, the backup
      // all the same, which here writes a summary.
      {1, true, "", "Fatal: *** \\x1b[2Krefused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unlock_status);
    const std::string name = "unlock" + std::to_string(c.unlock_status);
    fs::resize_file(dir_.path() / "test.log", 0);
    json repo = scenario(name, kSummary + "\n");
    repo["RESTIC_PASSWORD"] = secret;
    write_file(dir_.path() / name / "unlock_exit_code", std::to_string(c.unlock_status));
    write_file(dir_.path() / name / "unlock_stderr.bin", "Fatal: " + secret + " \x1b[2Krefused\n");
    const fs::path err = dir_.path() / "stderr.txt";
    {
      testsupport::CaptureStderr capture(err);
      (void)run(repo);
    }
    EXPECT_EQ(read_file(err), c.stderr_text);
    const auto engine_calls = calls(name);
    ASSERT_EQ(engine_calls.size(), c.backup_runs ? 2u : 1u);
    EXPECT_EQ(engine_calls[0]["command"], "unlock");
    if (c.backup_runs) {
      EXPECT_EQ(log_records().at(0), "INFO:root:Backupprozess beendet: " + kSummary);
      continue;
    }
    EXPECT_EQ(log_text(), head + std::to_string(c.unlock_status) + c.record + "\n" +
                              "  Repository: " + repo["REPO_URL"].get<std::string>() + "\n" +
                              "  Fehlerausgabe der Engine:\n"
                              "  Fatal: *** \\x1b[2Krefused\n");
  }
}

TEST_F(EngineRun, JsonThatIsNotARecordEndsTheRun) {
  json repo = scenario("array", "{\"message_type\":\"status\"}\n[1,2]\n" + kSummary + "\n");
  fs::path out = dir_.path() / "stdout.txt";
  {
    testsupport::CaptureStdout capture(out);
    EXPECT_THROW((void)app::backup(repo), app::BackupError);
  }
  EXPECT_EQ(
      split_lines(read_file(out)),
      (std::vector<std::string>{"Job: array", R"(Typ: status Daten: {"message_type":"status"})"}));
  EXPECT_TRUE(log_records().empty());
}

TEST_F(EngineRun, MebibyteLinesPassWhole) {
  const std::string big(1024 * 1024, 'x');
  const std::string record = R"({"message_type":"status","blob":")" + big + "\"}";
  json repo = scenario("big", record + "\n" + big + "\n" + kSummary + "\n");
  auto lines = run(repo);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Typ: status Daten: " + record);
  EXPECT_EQ(lines[2], "Kein gültiges JSON: " + big);
  EXPECT_EQ(lines[3], "Typ: summary Daten: " + kSummary);
}

TEST_F(EngineRun, MissingEngineFailsAtTheUnlock) {
  fs::remove(work_ / "morvane_linux_64");
  json repo = scenario("none", kSummary + "\n");
  fs::path out = dir_.path() / "stdout.txt";
  testsupport::CaptureStdout capture(out);
  EXPECT_THROW((void)app::backup(repo), proc::ProcessError);
}

TEST_F(EngineRun, ConcurrentRunsKeepTheirSecretsApart) {
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  std::vector<std::string> environment_before(
      environ, environ + [] {
        std::size_t n = 0;
        while (environ[n]) ++n;
        return n;
      }());

  json s3 = scenario("s3", kSummary + "\n", "", 0, "S3");
  s3["AWS_ACCESS_KEY_ID"] = "AKIA-TEST-KEY";
  s3["AWS_SECRET_ACCESS_KEY"] = "aws-secret-value";
  json local = scenario("local", kSummary + "\n");
  local["AWS_ACCESS_KEY_ID"] = "ignored-for-local";
  for (const char* name : {"s3", "local"}) write_file(dir_.path() / name / "delay", "0.5");

  fs::path out = dir_.path() / "stdout.txt";
  {
    testsupport::CaptureStdout capture(out);
    std::atomic<int> failures{0};
    auto run_one = [&failures](const json& repo) {
      try {
        (void)app::backup(repo);
      } catch (...) {
        ++failures;
      }
    };
    std::thread a(run_one, std::cref(s3));
    std::thread b(run_one, std::cref(local));
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
  }

  for (const json& call : calls("s3")) {
    EXPECT_EQ(call["env"]["AWS_ACCESS_KEY_ID"], "AKIA-TEST-KEY");
    EXPECT_EQ(call["env"]["AWS_SECRET_ACCESS_KEY"], "aws-secret-value");
    EXPECT_EQ(call["env"]["RESTIC_PASSWORD"], "pw-s3");
    EXPECT_EQ(call["env"]["RESTIC_PACK_SIZE"], "16");
  }
  for (const json& call : calls("local")) {
    EXPECT_FALSE(call["env"].contains("AWS_ACCESS_KEY_ID"));
    EXPECT_FALSE(call["env"].contains("AWS_SECRET_ACCESS_KEY"));
    EXPECT_EQ(call["env"]["RESTIC_PASSWORD"], "pw-local");
  }
  EXPECT_EQ(calls("s3").size(), 2u);
  EXPECT_EQ(calls("local").size(), 2u);

  std::vector<std::string> environment_after(
      environ, environ + [] {
        std::size_t n = 0;
        while (environ[n]) ++n;
        return n;
      }());
  EXPECT_EQ(environment_after, environment_before);
}

}  // namespace
