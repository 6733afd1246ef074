// The built program under a stand-in service manager: a notification socket
// that the test binds and names in NOTIFY_SOCKET. The program says READY=1
// with its pid once start-up is over, STOPPING=1 at the first SIGTERM while
// it waits for the backup under way, and nothing more; a manager that cannot
// be reached changes nothing but a warning in the log. And the systemd unit
// and the autostart entry that ship in deploy/, checked by systemd-analyze
// and desktop-file-validate.

#include <signal.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/notify_fixture.h"
#include "support/support.h"

namespace {

using nlohmann::json;
using notify_fixture::NotifySocket;
using testsupport::Child;
using testsupport::contains;
using testsupport::read_file;
using testsupport::record_lines;
using testsupport::wait_for;
using testsupport::write_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

const fs::path kSourceDir = MORVANE_SOURCE_DIR;

// A working directory whose engine (tests/stubborn_engine.py) holds its
// backup until it is interrupted, below a configuration with the entry "A".
class UnderServiceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    work_ = root_ / "work";
    scenario_ = root_ / "scenario";
    fs::create_directories(work_);
    fs::create_directories(scenario_);
    fs::create_symlink(kSourceDir / "tests" / "stubborn_engine.py", work_ / "morvane_linux_64");
    write_file(scenario_ / "exit_on_sigint", "");
    configure({{{"REPO_NAME", "A"},
                {"REPO_URL", scenario_.string()},
                {"REPO_BACKEND", "LOCAL"},
                {"FILES_TO_BACKUP", "/etc/hostname"},
                {"EXCLUDE_FILES", ""},
                {"RESTIC_PASSWORD", "pw-service"},
                {"RESTIC_PACK_SIZE", "16"},
                {"BACKUP_INTERVAL", 60}}});
  }

  void configure(const json& entries) {
    write_file(root_ / "config.json",
               json{{"LOG_LEVEL", "DEBUG"}, {"REPOSITORIES", entries}}.dump());
    // Readable by its owner only, as the program wants a file with passwords.
    std::filesystem::permissions(root_ / "config.json", std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);
  }

  void start(const std::string& notify_socket) {
    std::vector<std::string> env = testsupport::base_environment(root_);
    env.push_back("NOTIFY_SOCKET=" + notify_socket);
    program_.emplace(std::vector<std::string>{MORVANE_PROGRAM}, work_, root_ / "out", root_ / "err",
                     env);
  }

  std::string log() const { return read_file(root_ / "backup.log"); }
  bool logged(const std::string& record) const {
    const Texts records = record_lines(log());
    return std::find(records.begin(), records.end(), record) != records.end();
  }
  std::string diagnostics() const {
    return "log:\n" + log() + "stderr:\n" + read_file(root_ / "err");
  }

  testsupport::TempDir dir_;
  fs::path root_, work_, scenario_;
  std::optional<Child> program_;
};

TEST_F(UnderServiceManager, ReadyOnceStartedStoppingAtTheFirstSigtermWhileABackupRuns) {
  const std::string waiting =
      "INFO:app:Programm wird beendet; warte bis zu 60 s auf laufende Läufe: backup A";
  for (const NotifySocket::Kind kind : {NotifySocket::Kind::kPath, NotifySocket::Kind::kAbstract}) {
    SCOPED_TRACE(kind == NotifySocket::Kind::kPath ? "path" : "abstract name");
    fs::remove(root_ / "backup.log");
    fs::remove(scenario_ / "started");
    NotifySocket manager(kind, root_);
    start(manager.address());
    const std::string ready = "READY=1\nMAINPID=" + std::to_string(program_->pid());

    // READY=1 comes once the jobs are registered, from the program itself.
    ASSERT_TRUE(manager.wait_for(1, 30s)) << diagnostics();
    EXPECT_TRUE(logged("INFO:app:Füge Repo A zum Scheduler hinzu.")) << diagnostics();
    ASSERT_TRUE(wait_for([&] { return fs::exists(scenario_ / "started"); }, 20s)) << diagnostics();
    EXPECT_EQ(manager.texts(), Texts{ready});
    EXPECT_EQ(manager.messages().front().pid, program_->pid());

    // The first SIGTERM: stopping, waiting for the backup under way, by name.
    program_->signal(SIGTERM);
    ASSERT_TRUE(manager.wait_for(2, 20s)) << diagnostics();
    ASSERT_TRUE(wait_for([&] { return logged(waiting); }, 20s)) << diagnostics();
    EXPECT_EQ(manager.texts(), (Texts{ready, "STOPPING=1"}));
    EXPECT_TRUE(fs::exists(scenario_ / "started"));

    // A second one hurries the end on; nothing more is said.
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait(25s), 0) << diagnostics();
    EXPECT_EQ(manager.texts(), (Texts{ready, "STOPPING=1"}));
    EXPECT_FALSE(contains(log(), "WARNING:app:The service manager")) << diagnostics();
  }
}

TEST_F(UnderServiceManager, AManagerThatIsGoneLeavesWarningsAndTheProgramRunsAsUsual) {
  configure(json::array());
  start((root_ / "no-manager").string());
  ASSERT_TRUE(wait_for(
      [&] { return contains(log(), "WARNING:app:The service manager was not told \"READY=1"); },
      30s))
      << diagnostics();
  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait(25s), 0) << diagnostics();
  Texts warnings;
  for (const std::string& record : record_lines(log())) {
    if (record.starts_with("WARNING:")) warnings.push_back(record);
  }
  // The empty list is said first, at start.
  ASSERT_EQ(warnings.size(), 3u) << diagnostics();
  EXPECT_EQ(warnings[0], "WARNING:app:kein gültiges Repo; es wird nichts gesichert");
  EXPECT_TRUE(warnings[1].starts_with("WARNING:app:The service manager was not told \"READY=1"));
  EXPECT_EQ(warnings[2], "WARNING:app:The service manager was not told \"STOPPING=1\"");
  EXPECT_TRUE(contains(log(), (root_ / "no-manager").string() + ": cannot send")) << log();
}

// ---------------------------------------------------------------------------
// The shipped files, checked by the tools that read them.

// Runs a checker; its status and everything it printed.
std::pair<int, std::string> check(const std::vector<std::string>& argv, const fs::path& scratch) {
  const fs::path out = scratch / "check.out", err = scratch / "check.err";
  Child child(argv, scratch, out, err, {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"});
  const int status = child.wait(60s);
  return {status, read_file(out) + read_file(err)};
}

// systemd-analyze verify looks at the unit in a staging root that holds the
// system's own units (for the targets it names), the program at its
// ExecStart path and the working directory: every warning fails the test.
TEST(ShippedFiles, SystemdAcceptsTheServiceUnit) {
  const fs::path analyze = "/usr/bin/systemd-analyze";
  const fs::path units = "/usr/lib/systemd/system";
  if (!fs::exists(analyze)) GTEST_SKIP() << "systemd-analyze is missing (package systemd)";
  if (!fs::is_directory(units)) GTEST_SKIP() << "the system has no unit directory " << units;
  testsupport::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "usr/lib/systemd");
  fs::copy(units, root / "usr/lib/systemd/system",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::copy_file(kSourceDir / "deploy/morvane.service",
                root / "usr/lib/systemd/system/morvane.service",
                fs::copy_options::overwrite_existing);
  fs::create_directories(root / "opt/Morvane");
  fs::copy_file(MORVANE_PROGRAM, root / "opt/Morvane/main");
  fs::create_directories(root / "var/lib/morvane/engine");

  const auto [status, output] =
      check({analyze.string(), "verify", "--man=no", "--root=" + root.string(), "morvane.service"},
            dir.path());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");

  // The check is worth something: a misspelt setting shows.
  std::string unit = read_file(kSourceDir / "deploy/morvane.service");
  unit.replace(unit.find("KillMode=mixed"), 14, "KillMode=mixd");
  write_file(root / "usr/lib/systemd/system/morvane.service", unit);
  EXPECT_TRUE(contains(
      check({analyze.string(), "verify", "--man=no", "--root=" + root.string(), "morvane.service"},
            dir.path())
          .second,
      "mixd"));
}

// The values of `key=` in the shipped unit, in their order.
Texts unit_values(const std::string& key) {
  Texts values;
  for (const std::string& line :
       testsupport::split_lines(read_file(kSourceDir / "deploy/morvane.service"))) {
    if (line.starts_with(key + "=")) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

// The sandbox as systemd rates it offline: every right the unit keeps is
// weighed, and a setting dropped or loosened shows as a higher exposure.
TEST(ShippedFiles, TheServiceUnitIsSandboxed) {
  const fs::path analyze = "/usr/bin/systemd-analyze";
  if (!fs::exists(analyze)) GTEST_SKIP() << "systemd-analyze is missing (package systemd)";
  testsupport::TempDir dir;
  const auto [status, output] = check({analyze.string(), "security", "--offline=yes", "--no-pager",
                                       (kSourceDir / "deploy/morvane.service").string()},
                                      dir.path());
  const std::string prefix = "Overall exposure level for morvane.service: ";
  const auto at = output.find(prefix);
  ASSERT_NE(at, std::string::npos) << output;
  const double exposure = std::stod(output.substr(at + prefix.size()));
  EXPECT_LE(exposure, 2.5) << output;
  // Root without the rights it does not need: reading every file is all.
  EXPECT_EQ(unit_values("CapabilityBoundingSet"), Texts{"CAP_DAC_READ_SEARCH"});
}

// The engine's cache: the unit names it in the environment, and the program
// hands its own environment on to the engine, so that restic, which finds no
// HOME under the service, keeps its cache across backups.
TEST_F(UnderServiceManager, TheUnitsEnvironmentReachesTheEngine) {
  EXPECT_EQ(unit_values("CacheDirectory"), Texts{"morvane"});
  const Texts settings = unit_values("Environment");
  EXPECT_EQ(settings, Texts{"RESTIC_CACHE_DIR=/var/cache/morvane"});
  fs::remove(work_ / "morvane_linux_64");
  write_file(work_ / "morvane_linux_64",
             "#!/bin/sh\nenv >\"$PWD/engine.env.tmp\"\n"
             "mv \"$PWD/engine.env.tmp\" \"$PWD/engine.env\"\n");
  fs::permissions(work_ / "morvane_linux_64", fs::perms(0755));
  std::vector<std::string> env = testsupport::base_environment(root_);
  env.insert(env.end(), settings.begin(), settings.end());
  program_.emplace(std::vector<std::string>{MORVANE_PROGRAM}, work_, root_ / "out", root_ / "err",
                   env);
  ASSERT_TRUE(wait_for([&] { return fs::exists(work_ / "engine.env"); })) << diagnostics();
  const Texts engine_env = testsupport::split_lines(read_file(work_ / "engine.env"));
  for (const std::string& setting : settings) {
    EXPECT_NE(std::find(engine_env.begin(), engine_env.end(), setting), engine_env.end())
        << setting << "\n"
        << read_file(work_ / "engine.env");
  }
  program_->signal(SIGTERM);
  (void)program_->wait();
}

TEST(ShippedFiles, TheAutostartEntryIsAValidDesktopEntry) {
  const fs::path validate = "/usr/bin/desktop-file-validate";
  if (!fs::exists(validate)) {
    GTEST_SKIP() << "desktop-file-validate is missing (package desktop-file-utils)";
  }
  testsupport::TempDir dir;
  const auto [status, output] =
      check({validate.string(), (kSourceDir / "deploy/morvane.desktop").string()}, dir.path());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
}

}  // namespace
