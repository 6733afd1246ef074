// The end of the built program while a backup run is under way, with an
// engine that does not end when asked (tests/stubborn_engine.py): the
// program waits, interrupts, kills, and leaves no engine process behind.

#include <signal.h>

#include <cstdio>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/support.h"

namespace {

using nlohmann::json;
using testsupport::alive;
using testsupport::Child;
using testsupport::live_members;
using testsupport::proc_stat;
using testsupport::ProcStat;
using testsupport::read_file;
using testsupport::record_lines;
using testsupport::wait_for;
using testsupport::write_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kWaiting =
    "INFO:app:Programm wird beendet; warte bis zu 60 s auf laufende Läufe: backup A";
const std::string kInterruptedOnRequest =
    "WARNING:app:Erneute Aufforderung zum Beenden, Läufe nicht beendet: backup A; Engines "
    "unterbrochen (SIGINT an 1 Prozessgruppe)";
const std::string kKilledAfterWait =
    "ERROR:app:Läufe 10 s nach SIGINT nicht beendet: backup A; Engines abgebrochen (SIGKILL an 1 "
    "Prozessgruppe)";

class ProgramEnding : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    work_ = root_ / "work";
    scenario_ = root_ / "scenario";
    fs::create_directories(work_);
    fs::create_directories(scenario_);
    fs::create_symlink(fs::path(MORVANE_SOURCE_DIR) / "tests" / "stubborn_engine.py",
                       work_ / "morvane_linux_64");
    json entry = {{"REPO_NAME", "A"},         {"REPO_URL", scenario_.string()},
                  {"REPO_BACKEND", "LOCAL"},  {"FILES_TO_BACKUP", "/etc/hostname"},
                  {"EXCLUDE_FILES", ""},      {"RESTIC_PASSWORD", "pw-shutdown"},
                  {"RESTIC_PACK_SIZE", "16"}, {"BACKUP_INTERVAL", 60}};
    write_file(root_ / "config.json",
               json{{"LOG_LEVEL", "DEBUG"}, {"REPOSITORIES", {entry}}}.dump());
  }

  void TearDown() override {
    // Whatever of the engine's group is left, a failed test's included, and
    // the engine and its helper even when they share no group of their own.
    if (engine_ > 0) ::kill(static_cast<pid_t>(-engine_), SIGKILL);
    for (long pid : {engine_, helper_}) {
      if (pid > 0 && alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  void start() {
    program_.emplace(std::vector<std::string>{MORVANE_PROGRAM}, work_, root_ / "out", root_ / "err",
                     testsupport::base_environment(root_));
  }

  // Waits for the engine's backup command to be under way; false if it never is.
  bool engine_started() {
    const fs::path started = scenario_ / "started";
    if (!wait_for([&] { return fs::exists(started); }, 20s)) return false;
    return std::sscanf(read_file(started).c_str(), "%ld %ld", &engine_, &helper_) == 2;
  }

  bool logged(const std::string& record) {
    return wait_for(
        [&] {
          for (const std::string& line : record_lines(read_file(root_ / "backup.log"))) {
            if (line == record) return true;
          }
          return false;
        },
        20s);
  }

  // The records of the end, in order.
  std::vector<std::string> ending_records() {
    std::vector<std::string> ending;
    for (const std::string& line : record_lines(read_file(root_ / "backup.log"))) {
      if (line.find("Programm wird beendet") != std::string::npos ||
          line.find("; Engines ") != std::string::npos ||
          line.find("Programm endet trotzdem") != std::string::npos) {
        ending.push_back(line);
      }
    }
    return ending;
  }

  std::set<std::string> signals_received() {
    const auto lines = testsupport::split_lines(read_file(scenario_ / "signals.log"));
    return {lines.begin(), lines.end()};
  }

  std::string diagnostics() {
    return "log:\n" + read_file(root_ / "backup.log") + "stderr:\n" + read_file(root_ / "err") +
           "stdout:\n" + read_file(root_ / "out");
  }

  testsupport::TempDir dir_;
  fs::path root_, work_, scenario_;
  std::optional<Child> program_;
  long engine_ = -1, helper_ = -1;
};

TEST_F(ProgramEnding, ASecondSignalInterruptsTheEnginesAndTheirGroupIsKilledLater) {
  start();
  ASSERT_TRUE(engine_started()) << diagnostics();
  // The engine leads a group of its own, with its helper and without the program.
  const ProcStat engine = proc_stat(engine_);
  EXPECT_EQ(engine.group, engine_);
  EXPECT_NE(proc_stat(engine.parent).group, engine_);
  EXPECT_EQ(proc_stat(helper_).group, engine_);

  program_->signal(SIGTERM);
  ASSERT_TRUE(logged(kWaiting)) << diagnostics();
  EXPECT_TRUE(alive(engine_) && alive(helper_));
  EXPECT_EQ(signals_received(), std::set<std::string>{});

  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait(25s), 0) << diagnostics();
  EXPECT_EQ(ending_records(),
            (std::vector<std::string>{kWaiting, kInterruptedOnRequest, kKilledAfterWait}))
      << diagnostics();
  EXPECT_EQ(signals_received(), (std::set<std::string>{std::to_string(engine_) + " SIGINT",
                                                       std::to_string(helper_) + " SIGINT"}));
  EXPECT_TRUE(wait_for([&] { return live_members(engine_).empty(); }, 10s))
      << ::testing::PrintToString(live_members(engine_));
}

TEST_F(ProgramEnding, AnEngineThatEndsOnItsInterruptEndsTheProgramAtOnce) {
  write_file(scenario_ / "exit_on_sigint", "");
  start();
  ASSERT_TRUE(engine_started()) << diagnostics();
  program_->signal(SIGTERM);
  ASSERT_TRUE(logged(kWaiting)) << diagnostics();
  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait(25s), 0) << diagnostics();
  // Ended before the kill was due.
  EXPECT_EQ(ending_records(), (std::vector<std::string>{kWaiting, kInterruptedOnRequest}))
      << diagnostics();
  EXPECT_EQ(signals_received(), (std::set<std::string>{std::to_string(engine_) + " SIGINT",
                                                       std::to_string(helper_) + " SIGINT"}));
  EXPECT_TRUE(wait_for([&] { return live_members(engine_).empty(); }, 10s))
      << ::testing::PrintToString(live_members(engine_));
}

// Killed outright, the program takes no step of its own; the engine dies with
// it all the same. (Its helper is no child of the program and is not reached:
// TearDown ends it.)
TEST_F(ProgramEnding, TheEngineDiesWithAKilledProgram) {
  start();
  ASSERT_TRUE(engine_started()) << diagnostics();
  program_->signal(SIGKILL);
  EXPECT_EQ(program_->wait(10s), -SIGKILL);
  EXPECT_TRUE(wait_for([&] { return !alive(engine_); }, 10s));
  EXPECT_EQ(signals_received(), std::set<std::string>{});
}

}  // namespace
