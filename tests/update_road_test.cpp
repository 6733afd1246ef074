// The whole road of an update on Linux, with nothing stood in for: release
// 7.0, packed by the build's release-archive target and unpacked into
// /opt/Morvane, finds release 7.1 in an update repository that morvane-repo
// made and tests/support/http_server.py serves over HTTPS on 127.0.0.1, prints its
// changes and the download progress, installs it through its update script
// and ends; the script starts 7.1, which finds nothing newer and backs up with
// the real restic, under a stand-in service manager that is told which
// process is the service's main one along the way. The same road from the scheduled search, on a
// job thread, after the start-up search failed: it finds 7.1 while a backup runs, waits for the
// backup to end, and then installs it. The searches that must fail
// leave 7.0 in place, backing up. And with three entries and a slow server, the scheduled searches
// never overlap one another or the start-up search.
//
// The packaged program is built here, at run time, in the packaged
// program's build tree (build/packaged, which the release and package tests
// take turns with), first as 7.0, then as 7.1, so that it ships the
// root.json of this run's repository.
//
// Needs root. Each test runs again as a child of itself under unshare, in
// private mount and process namespaces with a tmpfs over /opt: the machine's
// /opt is not touched, and every process the test leads to (the program, its
// update script, the new program, restic, the server) ends with it at the
// latest.

#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/update/install_linux.h"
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
using linux_road::end_every_other_process;
using linux_road::expect_cleaned_up;
using linux_road::kInstallDir;
using linux_road::kScript;
using linux_road::processes_running;
using linux_road::ProcessInfo;
using linux_road::running;
using linux_road::staging_trees;
using linux_road::wait_child;
using linux_road::wait_for_handover;
using nlohmann::json;
using road::count;
using road::is_progress_line;
using road::kChanges;
using road::run;
using road::tail;
using testsupport::Child;
using testsupport::contains;
using testsupport::read_file;
using testsupport::record_lines;
using testsupport::split_lines;
using testsupport::TempDir;
using testsupport::wait_for;
using testsupport::write_file;
using Strings = std::vector<std::string>;

constexpr const char* kRepoTool = MORVANE_REPO_TOOL;
constexpr const char* kSourceDir = MORVANE_SOURCE_DIR;
constexpr const char* kRoadBuildDir = MORVANE_ROAD_BUILD_DIR;
constexpr const char* kCmake = MORVANE_CMAKE;

// Set in the copy of the test that runs inside the namespaces: the directory
// of what the test's own process prepared.
constexpr const char* kPreparedVariable = "MORVANE_ROAD_PREPARED";

// Where the update client unpacks release 7.1: "extracted" beside the target
// cache directory update_cache/targets.
const fs::path kSrcDir = kInstallDir / "update_cache" / "extracted" / "7.1";

// Secrets that must show nowhere but where they are used.
const std::string kPassword = "Pw-Road-4c1e9a";
const std::string kMailPassword = "Mail-Secret-0b7d";

// ---------------------------------------------------------------------------
// In the test's own process: the packaged program of both versions, and the
// run of each test inside the namespaces.

// The releases of road::prepare_releases, once for the process; removed when
// it ends.
const road::Releases& prepared() {
  static const road::Releases done =
      road::prepare_releases({kCmake, kSourceDir, kRoadBuildDir, kRepoTool});
  return done;
}

// Whether this process is the copy inside the namespaces.
const char* prepared_inside() {
  return std::getenv(kPreparedVariable);
}

class UpdateRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* dir = prepared_inside()) {
      inside_ = true;
      prepared_ = dir;
      set_up_inside();
      return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a tmpfs over /opt";
    if (!fs::is_directory("/opt")) GTEST_SKIP() << "there is no /opt to mount a tmpfs over";
    if (const std::string why = testsupport::why_no_namespaces(); !why.empty()) GTEST_SKIP() << why;
    const road::Releases& p = prepared();
    ASSERT_EQ(p.failure, "") << "preparing the release archives failed";
    if (!p.skip.empty()) GTEST_SKIP() << p.skip;
    run_inside(p.dir->path());
  }

  void TearDown() override {
    if (inside_) end_every_other_process();
  }

  // Runs this test again, inside the namespaces, and takes over its outcome.
  static void run_inside(const fs::path& prepared) {
    testsupport::rerun_in_namespaces(kPreparedVariable, prepared.string(), prepared, 420s);
  }

  // -------------------------------------------------------------------------
  // Inside the namespaces: this process is their first one, /opt a tmpfs.

  void set_up_inside() {
    ASSERT_EQ(::getpid(), 1) << "not the first process of a process namespace";
    ASSERT_EQ(::mount("morvane-road", "/opt", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0)
        << "cannot mount a tmpfs over /opt";
    // The first process of the namespace adopts every orphan, the update
    // script among them; to be sure of it also outside one:
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    fs::create_directories(dir_.path() / "pki");
    pki_ = std::make_unique<smtp_fixture::Pki>(dir_.path() / "pki");
    root_ = dir_.path();
    work_ = root_ / "work";
    data_ = root_ / "data";
    restic_repo_ = root_ / "restic-repo";
    fs::create_directories(work_);
    fs::create_directories(data_);
    fs::create_symlink(MORVANE_ENGINE, work_ / "morvane_linux_64");
    write_file(data_ / "letter.txt", "Sehr geehrte Damen und Herren\n");
    const json entry = {{"REPO_NAME", "Alpha"},     {"REPO_URL", restic_repo_.string()},
                        {"REPO_BACKEND", "LOCAL"},  {"FILES_TO_BACKUP", data_.string()},
                        {"EXCLUDE_FILES", "*.tmp"}, {"RESTIC_PASSWORD", kPassword},
                        {"RESTIC_PACK_SIZE", "16"}, {"BACKUP_INTERVAL", 60}};
    write_file(root_ / "config.json",
               json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", json::array({entry})}}.dump(2));
    make_repositories();
  }

  // A fresh update repository, with release 7.1 and its two changes unless
  // told otherwise, and a fresh restic repository.
  void make_repositories(bool publish_7_1 = true) {
    fs::remove_all(repo_);
    fs::remove_all(restic_repo_);
    road::make_update_repository(kRepoTool, prepared_, repo_, root_, publish_7_1);
    (void)testsupport::restic({"init", "-r", restic_repo_.string()}, kPassword, root_);
  }

  // Release 7.0 unpacked into the install directory, the way a package
  // installs it, with the deployment settings beside the program.
  void install_7_0(const std::optional<std::string>& update_host) {
    fs::remove_all(kInstallDir);
    fs::create_directories(kInstallDir);
    run({"/usr/bin/tar", "-xzf", (prepared_ / "Morvane-7.0.tar.gz").string(), "-C",
         kInstallDir.string()},
        root_, root_);
    // Report mails go to a port where nothing listens: they fail at once and
    // are logged, which is no concern here.
    json deployment = {{"SMTPServer", "127.0.0.1"},
                       {"SMTP_PORT", 1},
                       {"sender", "backup@example.org"},
                       {"destination", "it@example.org"},
                       {"USERNAME", "backup@example.org"},
                       {"PASSWORD", kMailPassword},
                       {"UPDATE_CA_FILE", pki_->cert("ca").string()}};
    if (update_host) deployment["UPDATE_HOST"] = *update_host;
    write_file(kInstallDir / "deployment.json", deployment.dump(2));
  }

  // The update repository over HTTPS; `options` may add failures, delays and
  // END lines.
  void serve(http_fixture::HttpServer::Options options = {}) {
    options.pki = pki_.get();
    options.serve_dir = repo_;
    options.serve_prefix = "/morvane/linux/";
    server_ = std::make_unique<http_fixture::HttpServer>(options);
  }
  std::string served_host() const {
    // "https://127.0.0.1:PORT/" without its scheme and path.
    const std::string url = server_->url("/");
    return url.substr(std::string("https://").size(),
                      url.size() - std::string("https://").size() - 1);
  }

  // Under a service manager when `notify_socket` is given.
  std::unique_ptr<Child> start(const std::optional<std::string>& notify_socket = std::nullopt) {
    Strings env = testsupport::base_environment(root_);
    if (notify_socket) env.push_back("NOTIFY_SOCKET=" + *notify_socket);
    return std::make_unique<Child>(Strings{(kInstallDir / "main").string()}, work_, out_, err_,
                                   env);
  }

  std::string log() const { return read_file(root_ / "backup.log"); }
  bool backed_up() const { return contains(log(), "INFO:root:Backupprozess beendet: "); }
  json snapshots() const {
    return json::parse(testsupport::restic({"snapshots", "--json", "-r", restic_repo_.string()},
                                           kPassword, root_));
  }

  std::string diagnostics() const {
    return "\nstdout:\n" + tail(read_file(out_)) + "\nstderr:\n" + tail(read_file(err_)) +
           "\nlog:\n" + tail(log()) +
           (server_ ? "\nrequests:\n" + tail(joined_lines(server_->requests())) : "");
  }
  static std::string joined_lines(const Strings& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }

  bool inside_ = false;
  fs::path prepared_;
  TempDir dir_;
  fs::path root_, work_, data_, restic_repo_;
  fs::path repo_ = dir_.path() / "repo";
  fs::path out_ = dir_.path() / "stdout.txt", err_ = dir_.path() / "stderr.txt";
  std::unique_ptr<smtp_fixture::Pki> pki_;
  std::unique_ptr<http_fixture::HttpServer> server_;
};

// ---------------------------------------------------------------------------

// A TCP port on 127.0.0.1 where nothing listens.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// How often a search asked for the timestamp.
long timestamp_requests(const http_fixture::HttpServer& server) {
  const Strings requests = server.requests();
  return std::count(requests.begin(), requests.end(), "GET /morvane/linux/metadata/timestamp.json");
}

// The start-up search failed, its details holding `detail`, before the
// entry's jobs were registered.
void expect_search_failed_before_jobs(const std::string& log_text, const std::string& detail) {
  const Strings records = record_lines(log_text);
  const auto failed = std::find(records.begin(), records.end(), "ERROR:app:Update fehlgeschlagen");
  const auto registered =
      std::find(records.begin(), records.end(), "INFO:app:Füge Repo Alpha zum Scheduler hinzu.");
  ASSERT_NE(failed, records.end()) << log_text;
  ASSERT_NE(registered, records.end()) << log_text;
  EXPECT_LT(failed - records.begin(), registered - records.begin()) << log_text;
  const std::size_t at = log_text.find("ERROR:app:Update fehlgeschlagen\n");
  const std::size_t next = log_text.find("INFO:app:Füge Repo", at);
  EXPECT_TRUE(contains(log_text.substr(at, next - at), detail)) << log_text;
}

// ---------------------------------------------------------------------------

TEST_F(UpdateRoad, OldReleaseInstallsTheNewOneWhichTakesOverAndFindsNothingNewer) {
  // Under a stand-in service manager, which is told who the service's main
  // process is along the way.
  if (!inside_) return;
  serve();
  install_7_0(served_host());
  const notify_fixture::NotifySocket manager(notify_fixture::NotifySocket::Kind::kPath, root_);
  const std::unique_ptr<Child> old_program = start(manager.address());

  // 7.0 finds 7.1, installs it through the script and ends.
  ASSERT_EQ(old_program->wait(90s), 0) << diagnostics();
  const std::string changes =
      "changes in this update:\n\t- " + kChanges[0] + "\n\t- " + kChanges[1] + "\n";
  const std::string module_dir = (kInstallDir / "app").string() + "\n";
  {
    const std::string out = read_file(out_);
    ASSERT_EQ(out.substr(0, module_dir.size() + changes.size()), module_dir + changes)
        << diagnostics();
    // Then the progress on one console line, ending at 100.0% and a line end.
    const std::string rest = out.substr(module_dir.size() + changes.size());
    ASSERT_TRUE(is_progress_line(rest.substr(0, rest.find('\n') + 1))) << diagnostics();
  }

  // The script starts 7.1 as its child.
  std::optional<ProcessInfo> script, new_program;
  ASSERT_TRUE(wait_for_handover(err_, script, new_program)) << diagnostics();
  {
    // The script installs from a staging tree of its own beside the
    // extracted releases.
    const std::string text = read_file(kScript);
    EXPECT_TRUE(text.starts_with("#!/bin/bash\n")) << text;
    EXPECT_TRUE(contains(text, "\ndst=\"" + kInstallDir.string() + "\"\n")) << text;
    EXPECT_TRUE(
        contains(text, "\nsrc=\"" + (kInstallDir / "update_cache").string() + "/installing-7.1-"))
        << text;
    EXPECT_TRUE(contains(text, "\nversion=\"7.1\"\n")) << text;
  }
  struct stat script_stat {};
  ASSERT_EQ(::stat(kScript.c_str(), &script_stat), 0);
  EXPECT_EQ(script_stat.st_mode & 07777, 0755u);
  EXPECT_EQ(read_file(kInstallDir / "main"), read_file(prepared_ / "tree-7.1" / "main"));

  // 7.1 backs up, and its own searches (at start and its scheduled job) find
  // nothing: after the archive only metadata is asked for.
  ASSERT_TRUE(wait_for([&] { return backed_up() && timestamp_requests(*server_) >= 3; }, 90s))
      << diagnostics();
  // 7.1 reported itself ready to the script, which then let the previous
  // release and its staging tree go.
  ASSERT_TRUE(wait_for([&] { return !fs::exists(kInstallDir / "previous"); }, 10s))
      << diagnostics();
  EXPECT_EQ(staging_trees(), Strings{}) << diagnostics();
  const Strings requests = server_->requests();
  const auto is_archive = [](const std::string& r) {
    return r.starts_with("GET /morvane/linux/targets/");
  };
  ASSERT_EQ(std::count_if(requests.begin(), requests.end(), is_archive), 1) << diagnostics();
  const auto archive = std::find_if(requests.begin(), requests.end(), is_archive);
  EXPECT_TRUE(archive->ends_with(".Morvane-7.1.tar.gz")) << *archive;
  for (auto r = archive + 1; r != requests.end(); ++r) {
    EXPECT_TRUE(r->starts_with("GET /morvane/linux/metadata/")) << *r;
  }
  // No update loop: the one script, unchanged, and no second installation.
  EXPECT_EQ(processes_running(kScript.string()).size(), 1u);
  struct stat later {};
  ASSERT_EQ(::stat(kScript.c_str(), &later), 0);
  EXPECT_EQ(later.st_ino, script_stat.st_ino);
  EXPECT_TRUE(running(new_program->pid));

  // 7.0 made the script the main process before it ended (and waited at the
  // barrier until that was taken in); 7.1, once running, made itself the
  // main process. 7.0 never got as far as being ready.
  const auto told = [&] {
    std::vector<std::pair<long, std::string>> messages;
    for (const notify_fixture::Message& m : manager.messages())
      messages.emplace_back(m.pid, m.text);
    return messages;
  };
  using Told = std::vector<std::pair<long, std::string>>;
  const Told handed_over = {
      {old_program->pid(), "MAINPID=" + std::to_string(script->pid)},
      {old_program->pid(), "BARRIER=1"},
      {new_program->pid, "READY=1\nMAINPID=" + std::to_string(new_program->pid)},
  };
  EXPECT_EQ(told(), handed_over);

  // Ended from outside, 7.1 says it is stopping, exits, and the script
  // cleans up after it.
  ::kill(new_program->pid, SIGTERM);
  EXPECT_EQ(wait_child(script->pid, 60s), 0) << diagnostics();
  expect_cleaned_up(prepared_ / "tree-7.1" / "main");
  Told all = handed_over;
  all.emplace_back(new_program->pid, "STOPPING=1");
  EXPECT_EQ(told(), all);

  const std::string out = read_file(out_), err = read_file(err_), log_text = log();
  EXPECT_EQ(count(out, "changes in this update:"), 1u) << out;
  EXPECT_EQ(count(out, module_dir), 2u) << out;  // one for each program
  EXPECT_TRUE(contains(out, "Job: Alpha\n")) << out;
  EXPECT_EQ(testsupport::without_tray_notice(err),
            "INFO:main:Morvane 7.0\nINFO:main:Morvane 7.1\n");
  const Strings records = record_lines(log_text);
  const auto occurrences = [&](const std::string& record) {
    return std::count(records.begin(), records.end(), record);
  };
  // The root was seeded by 7.0 on the fresh installation, never again; jobs
  // exist only in 7.1, since 7.0 ended in its start-up search.
  EXPECT_EQ(occurrences("INFO:app:Trusted root metadata copied to cache."), 1) << log_text;
  EXPECT_EQ(occurrences("INFO:app:Füge Repo Alpha zum Scheduler hinzu."), 1) << log_text;
  EXPECT_FALSE(contains(log_text, "Update fehlgeschlagen")) << log_text;
  EXPECT_EQ(snapshots().size(), 1u);
  EXPECT_TRUE(processes_running((kInstallDir / "main").string()).empty());
  for (const std::string& secret : {kPassword, kMailPassword}) {
    EXPECT_FALSE(contains(out + err + log_text, secret));
  }
}

TEST_F(UpdateRoad, RefusedUpdatesLeaveTheOldReleaseInPlaceAndBackingUp) {
  if (!inside_) return;
  const std::string archive_7_1 = read_file(prepared_ / "Morvane-7.1.tar.gz");
  struct Case {
    const char* name;
    bool serve;             // the server runs and is named in deployment.json
    bool with_host = true;  // deployment.json names UPDATE_HOST at all
    bool expired_timestamp = false;
    bool tampered_archive = false;
    bool without_root = false;   // the shipped root.json is gone
    bool open_metadata = false;  // the metadata cache is there, open to every user
    std::string detail;          // in the details of the error record
    bool asks_server = true;
  };
  const Case cases[] = {
      {.name = "server down", .serve = false, .detail = "fetching https://127.0.0.1:"},
      {.name = "tampered archive",
       .serve = true,
       .tampered_archive = true,
       .detail = "does not verify"},
      {.name = "expired timestamp",
       .serve = true,
       .expired_timestamp = true,
       .detail = "timestamp.json is expired"},
      {.name = "shipped root missing",
       .serve = true,
       .without_root = true,
       .detail = (kInstallDir / "root.json").string(),
       .asks_server = false},
      {.name = "metadata cache open to others",
       .serve = true,
       .open_metadata = true,
       .detail = (kInstallDir / "update_cache" / "metadata").string() +
                 ": writable by others (mode 0777); the trusted root there cannot be trusted",
       .asks_server = false},
      {.name = "no update host",
       .serve = true,
       .with_host = false,
       .detail = "UPDATE_HOST",
       .asks_server = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh repositories, log and installation for each case.
    make_repositories();
    fs::remove(root_ / "backup.log");
    if (c.tampered_archive) {
      std::string bytes = archive_7_1;
      bytes[bytes.size() / 2] ^= 0x01;
      for (const fs::directory_entry& e : fs::directory_iterator(repo_ / "targets")) {
        fs::remove(e.path());  // the two names are hard links of one file
        write_file(e.path(), bytes);
      }
    }
    if (c.expired_timestamp) {
      // Signed two days ago for its period of one day.
      run({"/usr/bin/faketime", "-f", "-2d", kRepoTool, "refresh", repo_.string()}, root_, root_);
    }
    server_.reset();
    std::string host = "127.0.0.1:" + std::to_string(closed_port());
    if (c.serve) {
      serve();
      host = served_host();
    }
    install_7_0(c.with_host ? std::optional(host) : std::nullopt);
    if (c.without_root) fs::remove(kInstallDir / "root.json");
    if (c.open_metadata) {
      const fs::path metadata = kInstallDir / "update_cache" / "metadata";
      fs::create_directories(metadata);
      fs::permissions(metadata, fs::perms(0777), fs::perm_options::replace);
    }

    const std::unique_ptr<Child> program = start();
    ASSERT_TRUE(wait_for([&] { return backed_up(); }, 90s)) << diagnostics();
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(60s), 0) << diagnostics();

    const std::string log_text = log();
    expect_search_failed_before_jobs(log_text, c.detail);
    EXPECT_EQ(snapshots().size(), 1u);

    // Nothing installed: no script, the old program, no unpacked release.
    EXPECT_FALSE(fs::exists(kScript));
    EXPECT_FALSE(fs::exists(kSrcDir));
    EXPECT_EQ(read_file(kInstallDir / "main"), read_file(prepared_ / "tree-7.0" / "main"));
    EXPECT_EQ(testsupport::without_tray_notice(read_file(err_)), "INFO:main:Morvane 7.0\n");
    if (server_) {
      EXPECT_EQ(server_->requests().empty(), !c.asks_server) << diagnostics();
    }
  }
}

TEST_F(UpdateRoad, AScheduledSearchWaitsForTheBackupUnderWayAndInstallsOnceItHasEnded) {
  // The start-up search fails (the server answers its first request with
  // 503); the scheduled search, on a job thread, then finds 7.1 while the
  // entry's backup is under way. It does not install: it logs the wait, and
  // the backup goes on untouched. Once the backup has ended by itself, the
  // search that its end asks for installs 7.1 from the cache, and 7.1 takes
  // over.
  if (!inside_) return;
  // The engine as a script whose first backup waits, taking note of any
  // signal, until the test lets it go, and then is restic's like every
  // other call. The server answers the request for the archive only once
  // that backup waits, so that the search decides while it runs.
  const fs::path engine = work_ / "morvane_linux_64", held = root_ / "held-backup",
                 release = root_ / "release-backup", signals = root_ / "engine-signals";
  fs::remove(engine);
  write_file(
      engine,
      fmt::format(R"(#!/bin/sh
case " $* " in *" backup "*)
  if /bin/mkdir {held} 2>/dev/null; then
    trap 'echo INT >> {signals}' INT
    trap 'echo TERM >> {signals}' TERM
    i=0
    while [ ! -e {release} ] && [ $i -lt 1200 ]; do /bin/sleep 0.1; i=$((i + 1)); done
  fi;;
esac
exec {engine} "$@"
)",
                  fmt::arg("held", held.string()), fmt::arg("signals", signals.string()),
                  fmt::arg("release", release.string()), fmt::arg("engine", MORVANE_ENGINE)));
  fs::permissions(engine, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  http_fixture::HttpServer::Options failing_once;
  failing_once.fail_first = 1;
  failing_once.hold = ".tar.gz";
  failing_once.hold_until = held;
  serve(failing_once);
  install_7_0(served_host());
  const std::unique_ptr<Child> old_program = start();

  const std::string waiting =
      "INFO:app:Update auf 7.1 wartet, bis keine Sicherung mehr läuft (im Gange: backup Alpha); "
      "ab ";
  const auto waits = [&] {
    const Strings records = record_lines(log());
    return std::count_if(records.begin(), records.end(),
                         [&](const std::string& r) { return r.starts_with(waiting); });
  };
  ASSERT_TRUE(wait_for([&] { return waits() == 1; }, 90s)) << diagnostics();
  {
    // Downloaded, shown and verified, not installed; the backup untouched.
    const std::string out = read_file(out_);
    const std::string changes =
        "changes in this update:\n\t- " + kChanges[0] + "\n\t- " + kChanges[1] + "\n";
    const std::size_t at = out.find(changes);
    ASSERT_NE(at, std::string::npos) << diagnostics();
    const std::string rest = out.substr(at + changes.size());
    EXPECT_TRUE(is_progress_line(rest.substr(0, rest.find('\n') + 1))) << diagnostics();
    EXPECT_FALSE(fs::exists(kScript));
    EXPECT_FALSE(backed_up()) << diagnostics();
    EXPECT_FALSE(fs::exists(signals)) << read_file(signals);
    // The start-up search failed, naming the refusal, before the jobs came.
    expect_search_failed_before_jobs(log(), "503");
  }

  // The backup ends by itself; then 7.0 installs 7.1 and ends.
  write_file(release, "");
  ASSERT_EQ(old_program->wait(90s), 0) << diagnostics();
  EXPECT_TRUE(backed_up()) << diagnostics();
  EXPECT_FALSE(fs::exists(signals)) << read_file(signals);
  EXPECT_EQ(snapshots().size(), 1u);

  // The script starts 7.1, which backs up and searches (at start and in its
  // job) without finding anything newer.
  std::optional<ProcessInfo> script, new_program;
  ASSERT_TRUE(wait_for_handover(err_, script, new_program)) << diagnostics();
  EXPECT_EQ(read_file(kInstallDir / "main"), read_file(prepared_ / "tree-7.1" / "main"));
  // 7.0's search and the one the backup's end asked for, then 7.1's two.
  ASSERT_TRUE(wait_for(
      [&] {
        return count(log(), "INFO:root:Backupprozess beendet: ") >= 2 &&
               timestamp_requests(*server_) >= 4;
      },
      90s))
      << diagnostics();
  // 7.1 reported itself ready to the script, which then let the previous
  // release and its staging tree go.
  ASSERT_TRUE(wait_for([&] { return !fs::exists(kInstallDir / "previous"); }, 10s))
      << diagnostics();
  EXPECT_EQ(staging_trees(), Strings{}) << diagnostics();
  // The archive came once: the second search of 7.0 took it from the cache.
  const Strings requests = server_->requests();
  EXPECT_EQ(std::count_if(
                requests.begin(), requests.end(),
                [](const std::string& r) { return r.starts_with("GET /morvane/linux/targets/"); }),
            1)
      << diagnostics();

  // Ended from outside, 7.1 exits and the script cleans up after it.
  ::kill(new_program->pid, SIGTERM);
  EXPECT_EQ(wait_child(script->pid, 60s), 0) << diagnostics();
  expect_cleaned_up(prepared_ / "tree-7.1" / "main");

  const std::string out = read_file(out_), err = read_file(err_), log_text = log();
  EXPECT_EQ(count(out, "changes in this update:"), 1u) << out;
  // Both programs came as far as their tray icon.
  EXPECT_EQ(testsupport::without_tray_notice(testsupport::without_tray_notice(err)),
            "INFO:main:Morvane 7.0\nINFO:main:Morvane 7.1\n");
  const Strings records = record_lines(log_text);
  const auto occurrences = [&](const std::string& record) {
    return std::count(records.begin(), records.end(), record);
  };
  // Both releases registered the jobs; only 7.0's start-up search failed;
  // the wait was logged once, before 7.0's backup ended.
  EXPECT_EQ(occurrences("INFO:app:Füge Repo Alpha zum Scheduler hinzu."), 2) << log_text;
  EXPECT_EQ(count(log_text, "Update fehlgeschlagen"), 1u) << log_text;
  EXPECT_EQ(waits(), 1) << log_text;
  EXPECT_LT(log_text.find(waiting), log_text.find("INFO:root:Backupprozess beendet: "));
  EXPECT_FALSE(contains(log_text, "WARNING:app:Update")) << log_text;
  EXPECT_EQ(snapshots().size(), 2u);
  EXPECT_TRUE(processes_running((kInstallDir / "main").string()).empty());
  for (const std::string& secret : {kPassword, kMailPassword}) {
    EXPECT_FALSE(contains(out + err + log_text, secret));
  }
}

TEST_F(UpdateRoad, ThreeEntriesWithASlowServerNeverSearchAtTheSameTime) {
  // Three entries, three scheduled searches, due together right after the
  // start-up search. The server holds every answer, so the first of them is
  // still searching when the others come due: they are skipped and logged so.
  // Nothing newer is published: no search installs anything.
  if (!inside_) return;
  make_repositories(/*publish_7_1=*/false);
  const Strings names = {"Alpha", "Beta", "Gamma"};
  json entries = json::array();
  for (const std::string& name : names) {
    fs::path repo = restic_repo_;
    if (name != names.front()) {
      repo = root_ / ("restic-" + name);
      (void)testsupport::restic({"init", "-r", repo.string()}, kPassword, root_);
    }
    entries.push_back({{"REPO_NAME", name},
                       {"REPO_URL", repo.string()},
                       {"REPO_BACKEND", "LOCAL"},
                       {"FILES_TO_BACKUP", data_.string()},
                       {"EXCLUDE_FILES", "*.tmp"},
                       {"RESTIC_PASSWORD", kPassword},
                       {"RESTIC_PACK_SIZE", "16"},
                       {"BACKUP_INTERVAL", 60}});
  }
  write_file(root_ / "config.json", json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", entries}}.dump(2));
  http_fixture::HttpServer::Options slow;
  slow.delay_ms = 300;
  slow.log_ends = true;
  serve(slow);
  install_7_0(served_host());
  const std::unique_ptr<Child> program = start();

  const std::string skipped = "skipped: job \"update search ";
  const auto group_skips = [&] {
    Strings found;
    for (const std::string& record : record_lines(log())) {
      if (record.starts_with("INFO:sched:Run of job \"update search ") &&
          contains(record, skipped) &&
          record.ends_with("\" of its exclusion group \"update\" is running")) {
        found.push_back(record);
      }
    }
    return found;
  };
  const auto answered = [&](const std::string& suffix) {
    const Strings requests = server_->requests();
    return std::count_if(requests.begin(), requests.end(), [&](const std::string& r) {
      return r.starts_with("END ") && r.ends_with(suffix);
    });
  };
  // The start-up search and the one scheduled search that ran have each
  // asked for the timestamp; the three backups are done. (Searches that ran
  // beside one another instead show as more timestamps, without skips.)
  ASSERT_TRUE(wait_for(
      [&] {
        const auto timestamps = answered("/timestamp.json");
        return (timestamps >= 4 || (timestamps >= 2 && group_skips().size() >= 2)) &&
               count(log(), "INFO:root:Backupprozess beendet: ") >= 3;
      },
      90s))
      << diagnostics();
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << diagnostics();

  // The two searches that did not run name the one that did, which is not
  // among them.
  const Strings skips = group_skips();
  ASSERT_EQ(skips.size(), 2u) << diagnostics();
  Strings skipped_jobs;
  std::string holder;
  for (const std::string& record : skips) {
    const std::size_t name_at = std::string("INFO:sched:Run of job \"update search ").size();
    skipped_jobs.push_back(record.substr(name_at, record.find('"', name_at) - name_at));
    const std::size_t holder_at = record.find(skipped) + skipped.size();
    const std::string this_holder =
        record.substr(holder_at, record.find('"', holder_at) - holder_at);
    if (holder.empty()) holder = this_holder;
    EXPECT_EQ(this_holder, holder) << record;
  }
  std::sort(skipped_jobs.begin(), skipped_jobs.end());
  EXPECT_EQ(std::adjacent_find(skipped_jobs.begin(), skipped_jobs.end()), skipped_jobs.end());
  EXPECT_EQ(std::count(skipped_jobs.begin(), skipped_jobs.end(), holder), 0) << holder;
  EXPECT_EQ(std::count(names.begin(), names.end(), holder), 1) << holder;

  // One request at a time: each answered (END) before the next one arrives.
  const Strings lines = server_->requests();
  ASSERT_EQ(lines.size() % 2, 0u) << diagnostics();
  std::vector<Strings> searches;  // the kinds of metadata each search asked for
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    ASSERT_TRUE(lines[i].starts_with("GET /morvane/linux/metadata/")) << diagnostics();
    const std::string path = lines[i].substr(std::string("GET ").size());
    ASSERT_EQ(lines[i + 1], "END " + path) << diagnostics();
    // A search begins with the next version of the root.
    std::string kind = "other";
    for (const char* role : {"root", "timestamp", "snapshot", "targets"}) {
      if (path.ends_with(std::string(role) + ".json")) kind = role;
    }
    if (kind == "root") searches.emplace_back();
    ASSERT_FALSE(searches.empty()) << diagnostics();
    searches.back().push_back(kind);
  }
  // The start-up search and the scheduled one, each whole before the next
  // began; the second finds snapshot and targets in the cache.
  ASSERT_EQ(searches.size(), 2u) << diagnostics();
  EXPECT_EQ(searches[0], (Strings{"root", "timestamp", "snapshot", "targets"})) << diagnostics();
  EXPECT_EQ(searches[1], (Strings{"root", "timestamp"})) << diagnostics();

  const std::string log_text = log();
  EXPECT_FALSE(contains(log_text, "Update fehlgeschlagen")) << log_text;
  for (const std::string& name : names) {
    EXPECT_TRUE(contains(log_text, "INFO:app:Füge Repo " + name + " zum Scheduler hinzu.\n"));
  }
  EXPECT_FALSE(fs::exists(kScript));
  EXPECT_EQ(testsupport::without_tray_notice(read_file(err_)), "INFO:main:Morvane 7.0\n");
}

}  // namespace
