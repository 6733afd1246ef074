// The service's whole life under the sandbox of deploy/morvane.service:
// release 7.0 of the packaged program, laid out as the Debian package lays it
// out, started as the unit starts it and inside the unit's own sandbox
// (tests/sandbox/unit_sandbox, which reads the unit and a drop-in that makes
// a LOCAL repository writable, as docs/service.md tells the admin), backs up
// with the shipped engine, files of another user among what it backs up;
// then, started again, it finds release 7.1 in an update repository that
// morvane-repo made, served over HTTPS by the update server's host name,
// installs it through its update script and ends; 7.1, which the script
// starts within the same sandbox, reports itself ready to the stand-in
// service manager and backs up again. Both keep their metrics where
// docs/monitoring.md has them for Debian's node exporter. A setting of the
// unit that keeps any of this from working (a path the update writes left
// read-only, a capability the backup needs, a system call, an address
// family, a mode the file-creation mask takes away) fails the test. A first
// test checks that the sandbox is in force at all.
//
// The packaged program is built as in tests/update_road_test.cpp, at run
// time in the packaged program's build tree, as 7.0 and then as 7.1.
//
// Needs root. Each test runs again as a child of itself under unshare, in
// private mount and process namespaces with overlays over /etc, /var and
// /run and a tmpfs over /opt and over /srv: the machine is not touched, and
// every process the test leads to ends with it at the latest.

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/update/install_outcome.h"
#include "support/http_fixture.h"
#include "support/linux_road.h"
#include "support/namespaces.h"
#include "support/notify_fixture.h"
#include "support/road_support.h"
#include "support/smtp_fixture.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linux_road::kInstallDir;
using linux_road::ProcessInfo;
using nlohmann::json;
using road::count;
using road::run;
using road::tail;
using testsupport::Child;
using testsupport::contains;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::wait_for;
using testsupport::write_file;
using Strings = std::vector<std::string>;
using Told = std::vector<std::pair<long, std::string>>;

constexpr const char* kRepoTool = MORVANE_REPO_TOOL;
constexpr const char* kSourceDir = MORVANE_SOURCE_DIR;
constexpr const char* kRoadBuildDir = MORVANE_ROAD_BUILD_DIR;
constexpr const char* kCmake = MORVANE_CMAKE;
constexpr const char* kUnitSandbox = MORVANE_UNIT_SANDBOX;
const fs::path kUnit = fs::path(kSourceDir) / "deploy" / "morvane.service";

// Set in the copy of the test that runs inside the namespaces: the directory
// of what the test's own process prepared.
constexpr const char* kPreparedVariable = "MORVANE_SANDBOX_ROAD_PREPARED";

// The package's layout (deploy/package.cmake).
const fs::path kStateDir = "/var/lib/morvane";
const fs::path kWorkDir = kStateDir / "engine";
const fs::path kConfDir = "/etc/morvane";
const fs::path kLogDir = "/var/log/morvane";
const fs::path kLog = kLogDir / "backup.log";
const fs::path kEngineCache = "/var/cache/morvane";
// What the namespaces cover: the package's directories, the stand-in
// manager's socket below /run; the data and the repository below /srv.
const Strings kOverlaid = {"/etc", "/var", "/run"};
const Strings kTmpfs = {"/opt", "/srv"};
const fs::path kData = "/srv/data";
const fs::path kRepository = "/srv/backup/repo";
const fs::path kManagerDir = "/run/morvane-sandbox-road";
// The update server, by a name that /etc/hosts gives 127.0.0.1.
const std::string kUpdateServer = "updates.morvane.test";
const fs::path kUpdateCa = kConfDir / "update-ca.pem";
// The textfile directory of Debian's prometheus-node-exporter, as its
// package makes it (root's, 0755), where docs/monitoring.md has the program
// keep its metrics.
const fs::path kMetricsDir = "/var/lib/prometheus/node-exporter";
const fs::path kMetrics = kMetricsDir / "morvane.prom";

// Secrets that must show nowhere but where they are used.
const std::string kPassword = "Pw-Sandbox-7d2e11";
const std::string kMailPassword = "Mail-Sandbox-3a90f4";

// A file only its owner, who is not root, may read: what CAP_DAC_READ_SEARCH
// is left to the service for.
const fs::path kPrivateFile = kData / "private" / "note.txt";
constexpr uid_t kOtherUser = 4711;

// The releases of road::prepare_releases, once for the process; removed when
// it ends.
const road::Releases& prepared() {
  static const road::Releases done =
      road::prepare_releases({kCmake, kSourceDir, kRoadBuildDir, kRepoTool});
  return done;
}

void mount_or_fail(const std::string& source, const fs::path& target, const std::string& type,
                   const std::string& options) {
  if (::mount(source.c_str(), target.c_str(), type.c_str(), 0, options.c_str()) != 0) {
    throw std::runtime_error("cannot mount " + type + " over " + target.string());
  }
}

class SandboxRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* dir = std::getenv(kPreparedVariable)) {
      inside_ = true;
      prepared_ = dir;
      set_up_inside();
      return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, for the mounts of the sandbox";
    for (const std::vector<std::string>& dirs : {kOverlaid, kTmpfs}) {
      for (const std::string& dir : dirs) {
        if (!fs::is_directory(dir)) GTEST_SKIP() << "there is no " << dir << " to mount over";
      }
    }
    if (const std::string why = testsupport::why_no_namespaces(); !why.empty()) GTEST_SKIP() << why;
    const road::Releases& p = prepared();
    ASSERT_EQ(p.failure, "") << "preparing the release archives failed";
    if (!p.skip.empty()) GTEST_SKIP() << p.skip;
    testsupport::rerun_in_namespaces(kPreparedVariable, p.dir->path().string(), p.dir->path(),
                                     300s);
  }

  void TearDown() override {
    if (inside_) linux_road::end_every_other_process();
  }

  // -------------------------------------------------------------------------
  // Inside the namespaces: this process is their first one.

  void set_up_inside() {
    ASSERT_EQ(::getpid(), 1) << "not the first process of a process namespace";
    for (const std::string& dir : kOverlaid) {
      const fs::path layer = dir_.path() / "overlays" / fs::path(dir).filename();
      fs::create_directories(layer / "upper");
      fs::create_directories(layer / "work");
      mount_or_fail("overlay", dir, "overlay",
                    "lowerdir=" + dir + ",upperdir=" + (layer / "upper").string() +
                        ",workdir=" + (layer / "work").string());
    }
    for (const std::string& dir : kTmpfs)
      mount_or_fail("morvane-sandbox", dir, "tmpfs", "mode=0755");
    // The update script, orphaned when the old program ends, is ours.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    root_ = dir_.path();
    fs::create_directories(root_ / "pki");
    pki_ = std::make_unique<smtp_fixture::Pki>(root_ / "pki");
    pki_->make_server(kUpdateServer, "ca", "DNS:" + kUpdateServer);
    {
      std::ofstream hosts("/etc/hosts", std::ios::app);
      hosts << "127.0.0.1 " << kUpdateServer << "\n";
    }

    // What is backed up: a letter anyone may read, and a note in a
    // directory that only their owner, another user, may read.
    fs::create_directories(kPrivateFile.parent_path());
    write_file(kData / "letter.txt", "Sehr geehrte Damen und Herren\n");
    write_file(kPrivateFile, "Nur für mich\n");
    for (const auto& [path, mode] :
         {std::pair{kPrivateFile, 0600}, {kPrivateFile.parent_path(), 0700}}) {
      ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
      fs::permissions(path, fs::perms(mode), fs::perm_options::replace);
    }
    fs::create_directories(kRepository.parent_path());
    (void)testsupport::restic({"init", "-r", kRepository.string()}, kPassword, root_);
    // The admin's drop-in for the LOCAL repository (docs/service.md).
    write_file(drop_in_, "[Service]\nReadWritePaths=" + kRepository.string() + "\n");

    road::make_update_repository(kRepoTool, prepared_, repo_, root_, /*with_7_1=*/false);
    http_fixture::HttpServer::Options options;
    options.pki = pki_.get();
    options.cert = kUpdateServer;
    options.serve_dir = repo_;
    options.serve_prefix = "/morvane/linux/";
    server_ = std::make_unique<http_fixture::HttpServer>(options);
    lay_out_package();
  }

  // The package's layout (deploy/package.cmake) as its maintainer script
  // (deploy/debian/postinst) leaves it: release 7.0 copied into the install
  // directory, deployment.json linked beside it, the lock made.
  void lay_out_package() {
    fs::create_directories(kConfDir);
    const json entry = {{"REPO_NAME", "Alpha"},     {"REPO_URL", kRepository.string()},
                        {"REPO_BACKEND", "LOCAL"},  {"FILES_TO_BACKUP", kData.string()},
                        {"EXCLUDE_FILES", "*.tmp"}, {"RESTIC_PASSWORD", kPassword},
                        {"RESTIC_PACK_SIZE", "16"}, {"BACKUP_INTERVAL", 60}};
    // Report mails go to a port where nothing listens: they fail at once and
    // are logged, which is no concern here.
    std::string port = server_->url("/");  // https://127.0.0.1:PORT/
    port = port.substr(port.rfind(':') + 1);
    port.pop_back();
    const json deployment = {{"SMTPServer", "127.0.0.1"},
                             {"SMTP_PORT", 1},
                             {"sender", "backup@example.org"},
                             {"destination", "it@example.org"},
                             {"USERNAME", "backup@example.org"},
                             {"PASSWORD", kMailPassword},
                             {"UPDATE_HOST", kUpdateServer + ":" + port},
                             {"UPDATE_CA_FILE", kUpdateCa.string()},
                             {"METRICS_DIR", kMetricsDir.string()}};
    const std::pair<fs::path, std::string> private_files[] = {
        {kConfDir / "config.json",
         json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", json::array({entry})}}.dump(2)},
        {kConfDir / "deployment.json", deployment.dump(2)},
        {kUpdateCa, read_file(pki_->cert("ca"))}};
    for (const auto& [path, text] : private_files) {
      write_file(path, text);
      fs::permissions(path, fs::perms(0600), fs::perm_options::replace);
    }
    fs::create_directories(kMetricsDir);
    fs::permissions(kMetricsDir, fs::perms(0755), fs::perm_options::replace);
    fs::create_directories(kWorkDir);
    fs::create_directories(kLogDir);
    fs::permissions(kLogDir, fs::perms(0750), fs::perm_options::replace);
    fs::create_directories(kInstallDir);
    run({"/usr/bin/tar", "-xzf", (prepared_ / "Morvane-7.0.tar.gz").string(), "-C",
         kInstallDir.string()},
        root_, root_);
    const std::pair<fs::path, fs::path> links[] = {
        {kWorkDir / "morvane_linux_64", kInstallDir / "morvane_linux_64"},
        {kStateDir / "config.json", kConfDir / "config.json"},
        {kStateDir / "backup.log", kLog},
        {kInstallDir / "deployment.json", kConfDir / "deployment.json"}};
    for (const auto& [link, target] : links) fs::create_symlink(target, link);
    write_file(kStateDir / "morvane.lock", "");
    fs::permissions(kStateDir / "morvane.lock", fs::perms(0644), fs::perm_options::replace);
    fs::create_directories(kManagerDir);
  }

  // The unit's service (or `command` in its sandbox), under the stand-in
  // service manager `manager`, its standard error (the journal) in `err`.
  std::unique_ptr<Child> start(const notify_fixture::NotifySocket& manager, const fs::path& err,
                               const Strings& command = {}) {
    Strings argv = {kUnitSandbox,
                    "--drop-in",
                    drop_in_.string(),
                    "--setenv",
                    "NOTIFY_SOCKET=" + manager.address(),
                    kUnit.string()};
    if (!command.empty()) {
      argv.push_back("--");
      argv.insert(argv.end(), command.begin(), command.end());
    }
    return std::make_unique<Child>(argv, "/", root_ / "stdout.txt", err, Strings{"PATH=/usr/bin"});
  }

  std::string log() const { return read_file(kLog); }
  std::size_t backups() const { return count(log(), "INFO:root:Backupprozess beendet: "); }
  json snapshots() const {
    return json::parse(
        testsupport::restic({"snapshots", "--json", "-r", kRepository.string()}, kPassword, root_));
  }
  std::string diagnostics(const fs::path& err) const {
    std::string requests;
    for (const std::string& line : server_->requests()) requests += line + "\n";
    return "\nstderr:\n" + tail(read_file(err)) + "\nlog:\n" + tail(log()) + "\nrequests:\n" +
           tail(requests);
  }

  // The log's warnings and errors, but for the report mails that cannot be
  // sent: what the sandbox refused, even where the program went on.
  Strings complaints() const {
    Strings found;
    for (const std::string& record : testsupport::record_lines(log())) {
      if ((record.starts_with("WARNING:") || record.starts_with("ERROR:")) &&
          record != "ERROR:app:Konnte Mail nicht senden") {
        found.push_back(record);
      }
    }
    return found;
  }

  static Told told(const notify_fixture::NotifySocket& manager) {
    Told messages;
    for (const notify_fixture::Message& m : manager.messages())
      messages.emplace_back(m.pid, m.text);
    return messages;
  }
  static bool said_ready(const notify_fixture::NotifySocket& manager, long pid) {
    const Told messages = told(manager);
    return std::count(
               messages.begin(), messages.end(),
               std::pair<long, std::string>(pid, "READY=1\nMAINPID=" + std::to_string(pid))) == 1;
  }

  bool inside_ = false;
  fs::path prepared_;
  TempDir dir_;
  fs::path root_;
  fs::path repo_ = dir_.path() / "repo";
  fs::path drop_in_ = dir_.path() / "repository.conf";
  std::unique_ptr<smtp_fixture::Pki> pki_;
  std::unique_ptr<http_fixture::HttpServer> server_;
};

// /proc/<pid>/status's line "name:\t...", without the name.
std::string status_field(pid_t pid, const std::string& name) {
  for (const std::string& line :
       testsupport::split_lines(read_file("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.starts_with(name + ":\t")) return line.substr(name.size() + 2);
  }
  return "";
}

// Whether `pid` runs sandboxed: in another mount namespace than this test,
// with no_new_privs, system call filters, and fewer capabilities than this
// test has.
void expect_sandboxed(pid_t pid, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_NE(fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt"),
            fs::read_symlink("/proc/self/ns/mnt"));
  EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1");
  EXPECT_EQ(status_field(pid, "Seccomp"), "2");
  EXPECT_NE(status_field(pid, "CapBnd"), status_field(::getpid(), "CapBnd"));
  EXPECT_EQ(status_field(pid, "CapEff"), status_field(pid, "CapBnd"));
}

TEST_F(SandboxRoad, TheUnitsSandboxIsInForce) {
  // What the road below relies on the sandbox to do, so that it cannot pass
  // with a sandbox that does nothing: a read-only system with the unit's
  // paths and the drop-in's writable, a private /tmp, the capabilities and
  // filters.
  if (!inside_) return;
  const notify_fixture::NotifySocket manager(notify_fixture::NotifySocket::Kind::kPath,
                                             kManagerDir);
  const fs::path err = root_ / "probe.err";
  // Paths outside the unit's (and the drop-in's) lie in the namespaces'
  // overlays and tmpfs too, so that a sandbox that fails to protect them
  // changes nothing of the machine's.
  const Strings writable = {(kInstallDir / "probe").string(), (kStateDir / "probe").string(),
                            (kLogDir / "probe").string(),     (kEngineCache / "probe").string(),
                            (kRepository / "probe").string(), "/tmp/morvane-sandbox-probe"};
  const Strings read_only = {"/etc/morvane-sandbox-probe", "/srv/morvane-sandbox-probe"};
  Strings touch = {"/usr/bin/touch"};
  touch.insert(touch.end(), writable.begin(), writable.end());
  touch.insert(touch.end(), read_only.begin(), read_only.end());
  {
    const std::unique_ptr<Child> probe = start(manager, err, touch);
    EXPECT_EQ(probe->wait(30s), 1) << read_file(err);
  }
  // touch names each path it could not touch, in the language of the
  // machine's locale.
  EXPECT_EQ(testsupport::split_lines(read_file(err)).size(), read_only.size()) << read_file(err);
  for (const std::string& path : read_only) {
    EXPECT_TRUE(contains(read_file(err), "'" + path + "'")) << read_file(err);
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  // /tmp is the service's own.
  for (const std::string& path : writable) {
    EXPECT_EQ(fs::exists(path), !path.starts_with("/tmp/")) << path;
  }
  std::error_code ec;
  fs::remove("/tmp/morvane-sandbox-probe", ec);

  const std::unique_ptr<Child> probe = start(manager, err, {"/usr/bin/sleep", "30"});
  const fs::path exe = "/proc/" + std::to_string(probe->pid()) + "/exe";
  ASSERT_TRUE(wait_for(
      [&] {
        std::error_code ec;
        return fs::read_symlink(exe, ec) == "/usr/bin/sleep";
      },
      10s))
      << read_file(err);
  expect_sandboxed(probe->pid(), "the probe");
}

TEST_F(SandboxRoad, BacksUpUpdatesItselfAndBacksUpAgain) {
  if (!inside_) return;
  using notify_fixture::NotifySocket;

  // 7.0 finds nothing newer, reports itself ready and backs up, also the
  // file only its owner may read.
  const fs::path err_1 = root_ / "stderr-1.txt";
  {
    const fs::path dir = kManagerDir / "1";
    fs::create_directories(dir);
    const NotifySocket manager(NotifySocket::Kind::kPath, dir);
    const std::unique_ptr<Child> service = start(manager, err_1);
    // (A complaint ends the wait: the run it is about may have ended it.)
    wait_for(
        [&] {
          return (backups() == 1 && said_ready(manager, service->pid())) || !complaints().empty() ||
                 !service->running();
        },
        90s);
    ASSERT_EQ(complaints(), Strings{}) << diagnostics(err_1);
    ASSERT_EQ(backups(), 1u) << diagnostics(err_1);
    ASSERT_TRUE(said_ready(manager, service->pid())) << diagnostics(err_1);
    expect_sandboxed(static_cast<pid_t>(service->pid()), "7.0");
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(60s), 0) << diagnostics(err_1);
    const long pid = service->pid();
    // Sent before the program ended; the stand-in reads them on a thread of
    // its own.
    manager.wait_for(2, 10s);
    EXPECT_EQ(told(manager),
              (Told{{pid, "READY=1\nMAINPID=" + std::to_string(pid)}, {pid, "STOPPING=1"}}));
  }
  ASSERT_EQ(snapshots().size(), 1u);
  // The monitoring sees the program: its metrics where the exporter reads them.
  EXPECT_TRUE(contains(read_file(kMetrics), "morvane_info{version=\"7.0\"} 1\n"));
  EXPECT_TRUE(
      contains(testsupport::restic({"ls", "latest", "-r", kRepository.string()}, kPassword, root_),
               kPrivateFile.string() + "\n"));

  // Started again, it finds 7.1 and installs it; the script starts 7.1 in
  // the same sandbox, which reports itself ready and backs up.
  road::publish_7_1(kRepoTool, prepared_, repo_, root_);
  const fs::path err_2 = root_ / "stderr-2.txt";
  const fs::path dir = kManagerDir / "2";
  fs::create_directories(dir);
  const NotifySocket manager(NotifySocket::Kind::kPath, dir);
  const std::unique_ptr<Child> old_program = start(manager, err_2);
  wait_for([&] { return !old_program->running() || !complaints().empty(); }, 90s);
  ASSERT_EQ(complaints(), Strings{}) << diagnostics(err_2);
  ASSERT_EQ(old_program->wait(0s), 0) << diagnostics(err_2);
  std::optional<ProcessInfo> script, new_program;
  ASSERT_TRUE(linux_road::wait_for_handover(err_2, script, new_program)) << diagnostics(err_2);
  wait_for(
      [&] {
        return (backups() == 2 && said_ready(manager, new_program->pid)) || !complaints().empty() ||
               !linux_road::running(new_program->pid);
      },
      90s);
  ASSERT_EQ(complaints(), Strings{}) << diagnostics(err_2);
  ASSERT_EQ(backups(), 2u) << diagnostics(err_2);
  ASSERT_TRUE(said_ready(manager, new_program->pid)) << diagnostics(err_2);
  expect_sandboxed(script->pid, "the update script");
  expect_sandboxed(new_program->pid, "7.1");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(script->pid) + "/ns/mnt"),
            fs::read_symlink("/proc/" + std::to_string(new_program->pid) + "/ns/mnt"));
  // Ready, 7.1 let the previous release and its staging tree go.
  ASSERT_TRUE(wait_for([&] { return !fs::exists(kInstallDir / "previous"); }, 10s))
      << diagnostics(err_2);
  EXPECT_EQ(read_file(kInstallDir / "main"), read_file(prepared_ / "tree-7.1" / "main"));
  EXPECT_FALSE(fs::exists(kInstallDir / "update_cache" / app::kFailedUpdateRecordName));
  EXPECT_EQ(snapshots().size(), 2u);
  EXPECT_TRUE(contains(read_file(kMetrics), "morvane_info{version=\"7.1\"} 1\n"));
  // The engine kept its cache where the unit put it.
  EXPECT_FALSE(fs::is_empty(kEngineCache));

  // Stopped, 7.1 says so and ends, and the script cleans up after it.
  ::kill(new_program->pid, SIGTERM);
  EXPECT_EQ(linux_road::wait_child(script->pid, 60s), 0) << diagnostics(err_2);
  linux_road::expect_cleaned_up(prepared_ / "tree-7.1" / "main");
  const long old_pid = old_program->pid();
  manager.wait_for(4, 10s);
  EXPECT_EQ(told(manager),
            (Told{{old_pid, "MAINPID=" + std::to_string(script->pid)},
                  {old_pid, "BARRIER=1"},
                  {new_program->pid, "READY=1\nMAINPID=" + std::to_string(new_program->pid)},
                  {new_program->pid, "STOPPING=1"}}));

  const std::string err_text = read_file(err_1) + read_file(err_2), log_text = log();
  EXPECT_EQ(testsupport::without_tray_notice(testsupport::without_tray_notice(read_file(err_1))),
            "INFO:main:Morvane 7.0\n");
  EXPECT_EQ(testsupport::without_tray_notice(testsupport::without_tray_notice(read_file(err_2))),
            "INFO:main:Morvane 7.0\nINFO:main:Morvane 7.1\n");
  EXPECT_FALSE(contains(log_text, "Update fehlgeschlagen")) << log_text;
  // Nothing the sandbox refused, even where the program went on.
  EXPECT_EQ(complaints(), Strings{}) << log_text;
  std::string all_text = err_text + log_text;
  std::transform(all_text.begin(), all_text.end(), all_text.begin(), ::tolower);
  for (const char* refusal :
       {"read-only file system", "operation not permitted", "permission denied",
        "address family not supported", "function not implemented"}) {
    EXPECT_FALSE(contains(all_text, refusal)) << refusal << "\n" << log_text;
  }
  for (const std::string& secret : {kPassword, kMailPassword}) {
    EXPECT_FALSE(contains(err_text + log_text, secret));
  }
}

}  // namespace
