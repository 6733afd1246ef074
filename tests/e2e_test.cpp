// The built program against the engine it ships with (restic 0.18): start-up,
// scheduled backups into local repositories, repositories the engine refuses,
// the log file and the end by SIGTERM.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

const char* const kProgram = MORVANE_PROGRAM;
const char* const kRestic = MORVANE_ENGINE;

// Recognisable secrets: none of them may show anywhere but in the engine's
// environment.
const std::string kPasswordA = "Pw-Alpha-8d1f0c";
const std::string kPasswordC = "Pw-Gamma-77e2b9";
const std::string kPasswordInvalid = "Pw-Invalid-5a5a5a";

using testsupport::base_environment;
using testsupport::restic;

class ProgramWithRestic : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    work_ = root_ / "work";
    fs::create_directories(work_);
    fs::create_symlink(kRestic, work_ / "morvane_linux_64");
    data_ = root_ / "data";
    fs::create_directories(data_ / "my docs");
    write_file(data_ / "my docs" / "letter.txt", "Sehr geehrte Damen und Herren\n");
    write_file(data_ / "notes.txt", "notes\n");
    write_file(data_ / "skip.tmp", "temporary\n");
    for (const auto& [name, password] : {std::pair{"repo-a", kPasswordA}, {"repo-c", kPasswordC}}) {
      (void)restic({"init", "-r", (root_ / name).string()}, password, root_);
    }
  }

  json entry(const std::string& name, const std::string& repo, const std::string& password) {
    std::string files = "'";
    files.append((data_ / "my docs").string()).append("' ");
    files.append((data_ / "notes.txt").string()).append(" ").append((data_ / "skip.tmp").string());
    return json{{"REPO_NAME", name},        {"REPO_URL", (root_ / repo).string()},
                {"REPO_BACKEND", "LOCAL"},  {"FILES_TO_BACKUP", files},
                {"EXCLUDE_FILES", "*.tmp"}, {"RESTIC_PASSWORD", password},
                {"RESTIC_PACK_SIZE", "16"}, {"BACKUP_INTERVAL", 60}};
  }

  testsupport::TempDir dir_;
  fs::path root_, work_, data_;
};

TEST_F(ProgramWithRestic, BacksUpEveryValidRepositoryAndEndsOnSigterm) {
  json invalid = entry("Ungültig", "repo-b", kPasswordInvalid);
  invalid["REPO_BACKEND"] = "local";
  json config = {
      {"LOG_LEVEL", "INFO"},
      {"REPOSITORIES",
       {entry("Alpha", "repo-a", kPasswordA), invalid, entry("Gamma", "repo-c", kPasswordC)}}};
  write_file(root_ / "config.json", config.dump(2));
  fs::permissions(root_ / "config.json", fs::perms::owner_read | fs::perms::owner_write);

  fs::path out = root_ / "stdout.txt", err = root_ / "stderr.txt";
  fs::path log = root_ / "backup.log";
  Child program({kProgram, "--ignored", "args"}, work_, out, err, base_environment(root_));

  bool both_done = testsupport::wait_for(
      [&] {
        int summaries = 0;
        for (const auto& line : record_lines(read_file(log))) {
          if (line.rfind("INFO:root:Backupprozess beendet: ", 0) == 0) ++summaries;
        }
        return summaries == 2;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(both_done) << read_file(log) << read_file(err) << read_file(out);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);

  std::string stdout_text = read_file(out), stderr_text = read_file(err), log_text = read_file(log);
  auto stdout_lines = split_lines(stdout_text);
  ASSERT_FALSE(stdout_lines.empty());
  // A development build: its module directory is the source tree's src/app.
  EXPECT_EQ(stdout_lines[0], (fs::canonical(MORVANE_SOURCE_DIR) / "src" / "app").string());
  EXPECT_EQ(stderr_text, "INFO:main:Morvane 7.0\n" + kHeadlessTrayNotice);

  // The build's directory holds no deployment settings, so the update search
  // at start fails, is logged, and the start goes on.
  auto records = record_lines(log_text);
  ASSERT_GE(records.size(), 4u) << log_text;
  EXPECT_EQ(records[0], "ERROR:app:Update fehlgeschlagen");
  EXPECT_EQ(records[1], "INFO:app:Füge Repo Alpha zum Scheduler hinzu.");
  EXPECT_EQ(records[2], "ERROR:app:Repo Ungültig hat ungültige Konfiguration.");
  EXPECT_EQ(records[3], "INFO:app:Füge Repo Gamma zum Scheduler hinzu.");
  // The two update-search jobs were due at once as well; they never overlap,
  // so the second ran after the first or was skipped.
  const auto scheduled_searches =
      std::count_if(records.begin(), records.end(), [](const std::string& record) {
        return record.starts_with("ERROR:sched:Job \"update search ");
      });
  EXPECT_GE(scheduled_searches, 1) << log_text;
  EXPECT_LE(scheduled_searches, 2) << log_text;

  std::vector<json> summaries;
  for (const auto& line : records) {
    const std::string prefix = "INFO:root:Backupprozess beendet: ";
    if (line.rfind(prefix, 0) == 0) summaries.push_back(json::parse(line.substr(prefix.size())));
  }
  ASSERT_EQ(summaries.size(), 2u);
  for (const json& summary : summaries) {
    EXPECT_EQ(summary["message_type"], "summary");
    EXPECT_EQ(summary["files_new"], 2);  // letter.txt and notes.txt; skip.tmp is excluded
  }
  EXPECT_NE(stdout_text.find("Job: Alpha\n"), std::string::npos);
  EXPECT_NE(stdout_text.find("Job: Gamma\n"), std::string::npos);
  EXPECT_EQ(stdout_text.find("Job: Ungültig"), std::string::npos);
  EXPECT_NE(stdout_text.find("Typ: summary Daten: {"), std::string::npos);

  for (const auto& [repo, password] : {std::pair{"repo-a", kPasswordA}, {"repo-c", kPasswordC}}) {
    SCOPED_TRACE(repo);
    json snapshots = json::parse(
        restic({"snapshots", "--json", "-r", (root_ / repo).string()}, password, root_));
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0]["paths"].size(), 3u);
  }

  for (const std::string& secret : {kPasswordA, kPasswordC, kPasswordInvalid}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(stdout_text.find(secret), std::string::npos);
    EXPECT_EQ(stderr_text.find(secret), std::string::npos);
    EXPECT_EQ(log_text.find(secret), std::string::npos);
  }
}

// The log's records that start with `prefix`, each with its detail lines.
std::vector<std::pair<std::string, std::string>> records_with_details(const std::string& log,
                                                                      const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> found;
  bool in_record = false;
  for (const std::string& line : split_lines(log)) {
    if (line.starts_with("  ")) {
      if (in_record) found.back().second += line.substr(2) + "\n";
      continue;
    }
    in_record = line.starts_with(prefix);
    if (in_record) found.emplace_back(line, "");
  }
  return found;
}

// Repositories the engine cannot back up into, side by side in one program:
// each gives one error record that says why and where, and nothing else.
TEST_F(ProgramWithRestic, ARepositoryTheEngineRefusesGivesOneRecordThatSaysWhy) {
  (void)restic({"init", "-r", (root_ / "repo-locked").string()}, kPasswordA, root_);
  // An engine holding an exclusive lock on repo-locked while it waits for a
  // new password from a named pipe that nobody writes, and a lock on repo-c
  // whose holder was killed: the run's unlock removes that one.
  auto hold_lock = [&](const std::string& repo, const std::string& password) {
    std::vector<std::string> holder_env = base_environment(root_);
    holder_env.push_back("RESTIC_PASSWORD=" + password);
    const fs::path fifo = root_ / (repo + ".fifo");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto holder = std::make_unique<Child>(
        std::vector<std::string>{kRestic, "-r", (root_ / repo).string(), "key", "passwd",
                                 "--new-password-file", fifo.string()},
        root_, root_ / (repo + ".out"), root_ / (repo + ".err"), holder_env);
    // The engine writes a file under a temporary name and renames it to its
    // 64-digit id once it is whole.
    auto whole_lock = [&] {
      for (const auto& e : fs::directory_iterator(root_ / repo / "locks")) {
        const std::string name = e.path().filename().string();
        if (name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos)
          return true;
      }
      return false;
    };
    const bool locked = testsupport::wait_for(whole_lock, std::chrono::seconds(60));
    EXPECT_TRUE(locked) << read_file(root_ / (repo + ".err"));
    return holder;
  };
  std::unique_ptr<Child> holder = hold_lock("repo-locked", kPasswordA);
  std::unique_ptr<Child> killed = hold_lock("repo-c", kPasswordC);
  killed->signal(SIGKILL);
  EXPECT_EQ(killed->wait(), -SIGKILL);

  json config = {
      {"LOG_LEVEL", "INFO"},
      {"REPOSITORIES",
       {entry("Nie", "repo-never", kPasswordA), entry("Falsch", "repo-a", kPasswordC),
        entry("Gesperrt", "repo-locked", kPasswordA), entry("Verwaist", "repo-c", kPasswordC)}}};
  write_file(root_ / "config.json", config.dump(2));
  fs::path out = root_ / "stdout.txt", err = root_ / "stderr.txt";
  fs::path log = root_ / "backup.log";
  Child program({kProgram}, work_, out, err, base_environment(root_));
  const bool all_done = testsupport::wait_for(
      [&] {
        const std::string text = read_file(log);
        return records_with_details(text, "ERROR:app:Backup von Repo ").size() +
                   records_with_details(text, "INFO:root:Backupprozess beendet: ").size() ==
               4;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(all_done) << read_file(log) << read_file(err);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
  const std::string stdout_text = read_file(out), stderr_text = read_file(err),
                    log_text = read_file(log);

  struct Case {
    const char* name;
    const char* repo;
    std::string reason;  // after "(Exit-Status N)"
    std::vector<std::string> engine_words;
  };
  const Case cases[] = {
      {"Nie",
       "repo-never",
       "10): Repository existiert nicht (restic init?)",
       {"Fatal: repository does not exist", "Is there a repository at the following location?\n" +
                                                (root_ / "repo-never").string() + "\n"}},
      {"Falsch",
       "repo-a",
       "12): Falsches Passwort (RESTIC_PASSWORD?)",
       {"Fatal: wrong password or no key found\n"}},
      {"Gesperrt",
       "repo-locked",
       "11): Repository ist gesperrt (ein anderer restic-Prozess?)",
       {"unable to create lock in backend: repository is already locked exclusively by PID "}},
  };
  const auto errors = records_with_details(log_text, "ERROR:app:Backup von Repo ");
  ASSERT_EQ(errors.size(), 3u) << log_text;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = std::string("ERROR:app:Backup von Repo ") + c.name +
                             " ohne Zusammenfassung beendet (Exit-Status ";
    auto record = std::find_if(errors.begin(), errors.end(),
                               [&](const auto& r) { return r.first.starts_with(head); });
    ASSERT_NE(record, errors.end()) << log_text;
    EXPECT_EQ(record->first, head + c.reason);
    const std::string& details = record->second;
    EXPECT_TRUE(details.starts_with("Repository: " + (root_ / c.repo).string() +
                                    "\nFehlerausgabe der Engine:\n"))
        << details;
    for (const std::string& words : c.engine_words) {
      EXPECT_NE(details.find(words), std::string::npos) << details;
    }
    // The engine's own words appear in the record only: the unlock that
    // found the fault left nothing on the console.
    EXPECT_EQ(details.find("exit_error"), std::string::npos) << details;
  }
  EXPECT_EQ(stderr_text, "INFO:main:Morvane 7.0\n" + kHeadlessTrayNotice);
  EXPECT_EQ(stdout_text.find("Fatal"), std::string::npos) << stdout_text;
  EXPECT_FALSE(fs::exists(root_ / "repo-never"));

  // The stale lock did not stand in the way.
  const auto summaries = records_with_details(log_text, "INFO:root:Backupprozess beendet: ");
  ASSERT_EQ(summaries.size(), 1u) << log_text;
  EXPECT_EQ(json::parse(summaries[0].first.substr(summaries[0].first.find('{')))["files_new"], 2);
  EXPECT_NE(stdout_text.find("successfully removed 1 locks\n"), std::string::npos) << stdout_text;
  json snapshots = json::parse(
      restic({"snapshots", "--json", "-r", (root_ / "repo-c").string()}, kPasswordC, root_));
  EXPECT_EQ(snapshots.size(), 1u);

  for (const std::string& secret : {kPasswordA, kPasswordC}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(stdout_text.find(secret), std::string::npos);
    EXPECT_EQ(stderr_text.find(secret), std::string::npos);
    EXPECT_EQ(log_text.find(secret), std::string::npos);
  }
}

}  // namespace

// Standard output a pipe that nobody reads for a while: the backups run and
// are logged all the same; once the pipe is read it holds whole lines, the
// module directory first, and the count of the lines the console dropped,
// which the log file has as well.
TEST(ProgramWithAnUnreadConsole, BacksUpAndLogsAndCountsTheDroppedLines) {
  testsupport::TempDir dir;
  const fs::path root = dir.path(), work = root / "work";
  fs::create_directories(work);
  fs::create_symlink(fs::path(MORVANE_SOURCE_DIR) / "tests" / "fake_engine.py",
                     work / "morvane_linux_64");
  // Each engine writes far more progress than a pipe and the console's
  // queue take.
  std::string progress;
  for (int i = 0; i < 3000; ++i) {
    progress +=
        R"({"message_type":"status","percent_done":0.5,"files_done":)" + std::to_string(i) + "}\n";
  }
  progress += R"({"message_type":"summary","files_new":1,"snapshot_id":"0123abcd"})"
              "\n";
  json repositories = json::array();
  for (const std::string name : {"Eins", "Zwei", "Drei"}) {
    const fs::path scenario = root / name;
    fs::create_directories(scenario);
    write_file(scenario / "stdout.bin", progress);
    write_file(scenario / "alarm", "60");
    repositories.push_back({{"REPO_NAME", name},
                            {"REPO_URL", scenario.string()},
                            {"REPO_BACKEND", "LOCAL"},
                            {"FILES_TO_BACKUP", "/nothing"},
                            {"EXCLUDE_FILES", ""},
                            {"RESTIC_PASSWORD", "Pw-Console-3c4d5e"},
                            {"RESTIC_PACK_SIZE", "16"},
                            {"BACKUP_INTERVAL", 60}});
  }
  write_file(root / "config.json",
             json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", repositories}}.dump());
  fs::permissions(root / "config.json", fs::perms::owner_read | fs::perms::owner_write);

  // The program's standard output is a named pipe whose reader is open but
  // reads nothing until the backups are logged.
  const fs::path console = root / "console.fifo", log = root / "backup.log";
  ASSERT_EQ(::mkfifo(console.c_str(), 0600), 0);
  const int reader = ::open(console.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Child program({kProgram}, work, console, root / "stderr.txt", base_environment(root));
  const bool logged = testsupport::wait_for(
      [&] {
        int ended = 0;
        for (const auto& line : record_lines(read_file(log))) {
          if (line.starts_with("INFO:root:Backupprozess beendet: ")) ++ended;
        }
        return ended == 3;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(logged) << read_file(log) << read_file(root / "stderr.txt");

  std::string text;
  const bool reported = testsupport::wait_for(
      [&] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(reader, buffer, sizeof buffer)) > 0) {
          text.append(buffer, static_cast<std::size_t>(n));
        }
        return text.find(" Zeilen der Konsole verworfen\n") != std::string::npos;
      },
      std::chrono::seconds(30));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
  ::close(reader);
  ASSERT_TRUE(reported) << text.substr(0, 2000);

  const auto lines = split_lines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], (fs::canonical(MORVANE_SOURCE_DIR) / "src" / "app").string());
  std::string lost;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    if (line.starts_with("WARNING:log:")) {
      lost = line;
      EXPECT_TRUE(line.ends_with(" Zeilen der Konsole verworfen"));
      continue;
    }
    if (line == lines[0] || line.starts_with("Job: ")) continue;
    // An echoed engine record, whole: its JSON ends the line.
    const std::size_t data = line.find(" Daten: {");
    ASSERT_TRUE(line.starts_with("Typ: ") && data != std::string::npos);
    EXPECT_TRUE(json::accept(line.substr(data + 8)));
  }
  ASSERT_FALSE(lost.empty());
  EXPECT_NE(read_file(log).find(lost + "\n"), std::string::npos) << read_file(log);
}
