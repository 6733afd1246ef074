// The built program's upkeep of its repositories against the shipped engine
// (restic 0.18): retention policies on snapshots made at chosen times, a
// retention and a check that meet a lock held by another engine, a check of
// a damaged repository, and upkeep keys that are wrong (for the program and
// for morvane-check).

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/support.h"

namespace {

using nlohmann::json;
using testsupport::base_environment;
using testsupport::Child;
using testsupport::contains;
using testsupport::read_file;
using testsupport::record_lines;
using testsupport::restic;
using testsupport::write_file;
namespace fs = std::filesystem;

const char* const kProgram = MORVANE_PROGRAM;
const char* const kRestic = MORVANE_ENGINE;
const std::string kPassword = "Pw-Upkeep-4c19e2";

// "YYYY-MM-DD HH:00:00" of `days` days before now, in UTC (the tests' time
// zone), as the engine's --time takes it.
std::string days_ago(int days, int hour) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, hour);
  return text;
}

// The engine's snapshot time ("2026-01-01T10:00:00Z") as --time wrote it.
std::string as_time_option(const std::string& engine_time) {
  std::string text = engine_time.substr(0, 19);
  text[10] = ' ';
  return text;
}

class Upkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    work_ = root_ / "work";
    fs::create_directories(work_);
    fs::create_symlink(kRestic, work_ / "morvane_linux_64");
    data_ = root_ / "data";
    fs::create_directories(data_);
    write_file(data_ / "letter.txt", "Sehr geehrte Damen und Herren\n");
    repo_ = root_ / "repo";
    (void)restic({"init", "-r", repo_.string()}, kPassword, root_);
  }

  json entry(const std::string& name, json upkeep = json::object()) {
    json repo = {{"REPO_NAME", name},        {"REPO_URL", repo_.string()},
                 {"REPO_BACKEND", "LOCAL"},  {"FILES_TO_BACKUP", data_.string()},
                 {"EXCLUDE_FILES", "*.tmp"}, {"RESTIC_PASSWORD", kPassword},
                 {"RESTIC_PACK_SIZE", "16"}, {"BACKUP_INTERVAL", 600}};
    for (auto& [key, value] : upkeep.items()) repo[key] = value;
    return repo;
  }

  // A snapshot of the entry's files made by the engine at `time`.
  void snapshot_at(const std::string& time) {
    write_file(data_ / "letter.txt", "Stand " + time + "\n");
    (void)restic({"backup", "-r", repo_.string(), "--time", time, data_.string()}, kPassword,
                 root_);
  }

  std::vector<std::string> snapshot_times() {
    std::vector<std::string> times;
    for (const json& s :
         json::parse(restic({"snapshots", "--json", "-r", repo_.string()}, kPassword, root_))) {
      times.push_back(as_time_option(s["time"].get<std::string>()));
    }
    std::sort(times.begin(), times.end());
    return times;
  }

  // Runs the program on `repos` until `done` holds for its log, then ends
  // it; the log's text.
  std::string run_program(const json& repos, const std::function<bool(const std::string&)>& done) {
    write_file(root_ / "config.json", json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", repos}}.dump(2));
    const fs::path log = root_ / "backup.log";
    fs::remove(log);
    Child program({kProgram}, work_, root_ / "stdout.txt", root_ / "stderr.txt",
                  base_environment(root_));
    const bool ok =
        testsupport::wait_for([&] { return done(read_file(log)); }, std::chrono::seconds(120));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
    const std::string text = read_file(log);
    EXPECT_TRUE(ok) << text << read_file(root_ / "stderr.txt");
    EXPECT_FALSE(contains(text, kPassword)) << text;
    EXPECT_FALSE(contains(read_file(root_ / "stdout.txt"), kPassword));
    return text;
  }

  testsupport::TempDir dir_;
  fs::path root_, work_, data_, repo_;
};

std::string record_starting(const std::string& log, const std::string& prefix) {
  for (const std::string& line : record_lines(log)) {
    if (line.starts_with(prefix)) return line;
  }
  return {};
}

TEST_F(Upkeep, RetentionLeavesExactlyWhatThePolicyKeeps) {
  const std::string t1 = days_ago(60, 10), t2 = days_ago(40, 10), t3 = days_ago(40, 12),
                    t4 = days_ago(10, 10);
  struct Row {
    const char* name;
    json policy;
    std::set<std::string> kept;  // of t1..t4, beside the program's own snapshot
  };
  const Row rows[] = {
      {"keep last", {{"KEEP_LAST", 2}}, {t4}},
      {"daily and weekly", {{"KEEP_DAILY", 2}, {"KEEP_WEEKLY", 3}}, {t3, t4}},
      {"within", {{"KEEP_WITHIN", "50d"}}, {t2, t3, t4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(repo_);
    // A new repository: the state's record of the last retention run is of
    // the one before.
    fs::remove(root_ / "state.json");
    (void)restic({"init", "-r", repo_.string()}, kPassword, root_);
    for (const std::string& t : {t1, t2, t3, t4}) snapshot_at(t);

    const std::string log = run_program(
        json::array({entry("Alpha", {{"RETENTION", row.policy}})}), [](const std::string& text) {
          return contains(text, "Aufräumen von Repo Alpha beendet") ||
                 contains(text, "Aufräumen von Repo Alpha fehlgeschlagen");
        });
    EXPECT_NE(record_starting(log, "INFO:app:Aufräumen von Repo Alpha beginnt (forget --prune "),
              "")
        << log;
    const std::size_t removed = 4 - row.kept.size();
    EXPECT_NE(record_starting(log, "INFO:app:Aufräumen von Repo Alpha beendet: " +
                                       std::to_string(removed) + " Snapshots entfernt, " +
                                       std::to_string(row.kept.size() + 1) + " behalten, "),
              "")
        << log;

    std::vector<std::string> left = snapshot_times();
    ASSERT_EQ(left.size(), row.kept.size() + 1) << log;
    std::set<std::string> historic;
    for (const std::string& t : left) {
      if (t == t1 || t == t2 || t == t3 || t == t4) historic.insert(t);
    }
    EXPECT_EQ(historic, row.kept);
    (void)restic({"check", "-r", repo_.string()}, kPassword, root_);  // still clean
  }
}

TEST_F(Upkeep, ALockHeldElsewhereFailsRetentionAndCheckAndBackupsGoOn) {
  snapshot_at(days_ago(3, 10));
  // Another engine holds a lock while it reads from a command that sleeps.
  std::vector<std::string> env = base_environment(root_);
  env.push_back("RESTIC_PASSWORD=" + kPassword);
  Child holder(
      {kRestic, "backup", "-r", repo_.string(), "--stdin-from-command", "--", "/bin/sleep", "120"},
      root_, root_ / "holder.out", root_ / "holder.err", env);
  ASSERT_TRUE(testsupport::wait_for([&] { return !testsupport::names_in(repo_ / "locks").empty(); },
                                    std::chrono::seconds(30)));

  const std::string log = run_program(
      json::array({entry("Alpha", {{"RETENTION", {{"KEEP_LAST", 1}}}, {"CHECK_INTERVAL", 60}})}),
      [](const std::string& text) { return contains(text, "Prüfung von Repo Alpha"); });
  EXPECT_NE(record_starting(log, "INFO:root:Backupprozess beendet: "), "") << log;
  EXPECT_NE(record_starting(log,
                            "ERROR:app:Aufräumen von Repo Alpha fehlgeschlagen (Exit-Status "
                            "11): Repository ist gesperrt"),
            "")
      << log;
  EXPECT_TRUE(contains(log, "repository is already locked")) << log;
  EXPECT_EQ(snapshot_times().size(), 2u);  // nothing forgotten
  holder.signal(SIGINT);
  (void)holder.wait();
}

TEST_F(Upkeep, ACheckOfADamagedRepositoryFailsWithTheEnginesWords) {
  snapshot_at(days_ago(3, 10));
  for (const auto& file : fs::recursive_directory_iterator(repo_ / "data")) {
    if (!file.is_regular_file()) continue;
    fs::permissions(file.path(), fs::perms::owner_all);
    fs::resize_file(file.path(), 100);
    break;
  }
  const std::string log = run_program(
      json::array({entry("Alpha", {{"CHECK_INTERVAL", 60}})}),
      [](const std::string& text) { return contains(text, "Prüfung von Repo Alpha f"); });
  EXPECT_NE(record_starting(log, "INFO:app:Prüfung von Repo Alpha beginnt (check)"), "") << log;
  EXPECT_EQ(record_starting(log, "ERROR:app:Prüfung von Repo Alpha fehlgeschlagen"),
            "ERROR:app:Prüfung von Repo Alpha fehlgeschlagen (Exit-Status 1)")
      << log;
  EXPECT_TRUE(contains(log, "unexpected file size")) << log;
  EXPECT_TRUE(contains(log, "Fatal: repository contains errors")) << log;
}

TEST_F(Upkeep, WrongKeysLeaveTheBackupsAndAFailedBackupNoUpkeep) {
  json wrong = entry("Alpha", {{"RETENTION", {{"KEEP_DIALY", 7}}}, {"CHECK_INTERVAL", 60}});
  json locked_out = entry("Beta", {{"RETENTION", {{"KEEP_LAST", 1}}}, {"CHECK_INTERVAL", 60}});
  locked_out["RESTIC_PASSWORD"] = "Pw-Wrong-0b0b0b";
  const std::string log =
      run_program(json::array({wrong, locked_out}), [](const std::string& text) {
        return contains(text, "Prüfung von Repo Alpha b") &&
               contains(text, "Backup von Repo Beta ohne Zusammenfassung");
      });
  const auto records = record_lines(log);
  const auto start =
      std::find(records.begin(), records.end(),
                "ERROR:app:Repo Alpha: Wartungseinstellungen fehlerhaft; die Backups "
                "laufen weiter, die genannte Wartung unterbleibt bis zur Korrektur.");
  ASSERT_NE(start, records.end()) << log;
  EXPECT_TRUE(contains(log, "RETENTION.KEEP_DIALY: not a key of RETENTION")) << log;
  EXPECT_NE(record_starting(log, "INFO:root:Backupprozess beendet: "), "") << log;
  EXPECT_EQ(record_starting(log, "INFO:app:Aufräumen von Repo Alpha"), "") << log;
  EXPECT_EQ(
      record_starting(log, "INFO:app:Prüfung von Repo Alpha bestanden: keine Fehler gefunden"),
      "INFO:app:Prüfung von Repo Alpha bestanden: keine Fehler gefunden (Struktur, ohne "
      "Daten zu lesen)")
      << log;
  EXPECT_FALSE(contains(log, "Repo Beta beginnt")) << log;
  EXPECT_FALSE(contains(log, "Pw-Wrong-0b0b0b")) << log;

  // morvane-check names the key and the one meant.
  Child check({MORVANE_CHECK, "--workdir", work_.string()}, root_, root_ / "check.out",
              root_ / "check.err", base_environment(root_));
  EXPECT_EQ(check.wait(), 1);
  const std::string out = read_file(root_ / "check.out");
  EXPECT_TRUE(contains(out, "RETENTION.KEEP_DIALY: not a key of RETENTION")) << out;
  EXPECT_TRUE(contains(out, "did you mean \"KEEP_DAILY\"?; no retention runs")) << out;
}

TEST_F(Upkeep, CheckToolShowsWhatAPolicyWouldRemoveAndRemovesNothing) {
  for (int days : {30, 20, 10}) snapshot_at(days_ago(days, 10));
  write_file(
      root_ / "config.json",
      json{{"LOG_LEVEL", "INFO"},
           {"REPOSITORIES", json::array({entry("Alpha", {{"RETENTION", {{"KEEP_LAST", 1}}}})})}}
          .dump(2));
  Child check({MORVANE_CHECK, "--retention", "--workdir", work_.string()}, root_,
              root_ / "check.out", root_ / "check.err", base_environment(root_));
  EXPECT_EQ(check.wait(), 0) << read_file(root_ / "check.out") << read_file(root_ / "check.err");
  const std::string out = read_file(root_ / "check.out");
  EXPECT_TRUE(contains(out, "retention (--keep-last 1) would remove 2 of 3 snapshots now: "))
      << out;
  EXPECT_TRUE(contains(out, "nothing was removed")) << out;
  EXPECT_EQ(snapshot_times().size(), 3u);
}

}  // namespace
