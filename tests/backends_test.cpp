// The built program backs up for real into remote repositories, with the
// engine it ships: over SFTP to a private sshd, to rclone's restic REST server
// with a login, and through an rclone remote. Each server listens on
// 127.0.0.1 on a free port, lives only as long as its test, and is killed and
// reaped together with everything it started.
//
// ssh reads its configuration from the home directory that the user database
// names, not from HOME. The SFTP test therefore runs the program in a private
// mount namespace where the test's home lies over that directory, as the home
// of a service account would: this needs root, or user namespaces for
// everyone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ports.h"
#include "support/support.h"

namespace {

using nlohmann::json;
using testsupport::accepts_connections;
using testsupport::free_port;
using testsupport::read_file;
using testsupport::record_lines;
using testsupport::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kProgram = MORVANE_PROGRAM;
const char* const kRestic = MORVANE_ENGINE;

const std::string kSummaryPrefix = "INFO:root:Backupprozess beendet: ";

// Recognisable secrets: none of them may show anywhere but in the engine's
// environment.
const std::string kResticPassword = "Pw-Restic-3f9a61";
const std::string kRestUser = "User-Rest-b27c40";
const std::string kRestPassword = "Pw-Rest-e5d813";
const std::string kWrongRestPassword = "Pw-Wrong-0c6f2a";

// The directories of the program's PATH (testsupport::base_environment): the
// engine finds ssh and rclone there.
const std::vector<fs::path> kProgramPath = {"/usr/bin", "/bin"};

std::optional<fs::path> find_tool(const std::string& name, const std::vector<fs::path>& dirs) {
  for (const fs::path& dir : dirs) {
    if (::access((dir / name).c_str(), X_OK) == 0) return dir / name;
  }
  return std::nullopt;
}

// `text` with every placeholder replaced by its value.
std::string filled(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [placeholder, value] : values) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

// A directory to be seen at `target` inside a child's private mount namespace.
struct Bind {
  fs::path source;
  fs::path target;
};

bool write_whole(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// In a child before exec: a private mount namespace holding the bind mounts;
// without root, inside a user namespace that maps the caller's own ids, so
// that ids and the user database stay as they were. The reason of a failure
// goes to standard error.
bool enter_mount_namespace(const std::vector<Bind>& binds, bool as_root, const std::string& uid_map,
                           const std::string& gid_map) {
  const auto fail = [](const char* step) {
    ::dprintf(STDERR_FILENO, "%s: %s\n", step, std::strerror(errno));
    return false;
  };
  if (::unshare(as_root ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) return fail("unshare");
  if (!as_root && (!write_whole("/proc/self/setgroups", "deny") ||
                   !write_whole("/proc/self/uid_map", uid_map) ||
                   !write_whole("/proc/self/gid_map", gid_map))) {
    return fail("id maps of the user namespace");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail("private mounts");
  }
  for (const Bind& bind : binds) {
    if (::mount(bind.source.c_str(), bind.target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return fail(bind.target.c_str());
    }
  }
  return true;
}

// A process of the test (tests/support/support.h's Child): an argument
// vector and an environment of its own, standard output and error in files,
// its own process group and, when binds are given, a private mount
// namespace. Used from the test's thread only.
using Process = testsupport::Child;

Process::Options process(std::vector<std::string> argv, std::vector<std::string> env, fs::path cwd,
                         fs::path out, fs::path err, std::vector<Bind> binds = {}) {
  Process::Options options{
      std::move(argv), std::move(env), std::move(cwd), std::move(out), std::move(err), true, {}};
  if (!binds.empty()) {
    const bool as_root = ::geteuid() == 0;
    const std::string uid_map =
        std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
    const std::string gid_map =
        std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
    options.prepare = [binds = std::move(binds), as_root, uid_map, gid_map] {
      return enter_mount_namespace(binds, as_root, uid_map, gid_map);
    };
  }
  return options;
}

struct ToolResult {
  int status = 0;
  std::string out;
  std::string err;
};

ToolResult run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const fs::path& scratch, const std::vector<Bind>& binds = {}) {
  const fs::path out = scratch / "tool.out", err = scratch / "tool.err";
  Process tool(process(argv, env, scratch, out, err, binds));
  ToolResult result;
  result.status = tool.wait(60s);
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

// The processes below `ancestor`, at any depth.
std::vector<long> descendants(long ancestor) {
  std::map<long, long> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(name);
    const testsupport::ProcStat stat = testsupport::proc_stat(pid);
    if (stat.state != 0) parent[pid] = stat.parent;
  }
  std::vector<long> found;
  for (const auto& [pid, up] : parent) {
    long step = up;
    for (int depth = 0; depth < 64 && step > 1; ++depth) {
      if (step == ancestor) {
        found.push_back(pid);
        break;
      }
      const auto it = parent.find(step);
      if (it == parent.end()) break;
      step = it->second;
    }
  }
  return found;
}

// A NUL-separated /proc file (cmdline, environ) as its parts.
std::vector<std::string> proc_strings(long pid, const char* file) {
  std::vector<std::string> parts;
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/" + file);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text.append(text.empty() ? "" : " ").append(part);
  return text;
}

// What one start of the program left behind.
struct ProgramRun {
  bool finished = false;  // the log holds the backup's outcome
  int status = 0;         // the program's exit status after SIGTERM
  std::string out, err, log;
  std::vector<std::string> records;
  std::set<std::string> command_lines;  // of every descendant seen while it ran
  std::set<std::string> engine_env;     // variables of the engine processes seen
};

class RemoteBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    home_ = root_ / "home";
    data_ = root_ / "data";
    fs::create_directories(home_);
    fs::create_directories(data_ / "Briefe");
    write_file(data_ / "Briefe" / "brief.txt", "Sehr geehrte Damen und Herren\n");
    write_file(data_ / "notizen.txt", "Notizen\n");
    write_file(data_ / "entwurf.tmp", "vorläufig\n");
  }

  json entry(const std::string& name, const std::string& backend, const std::string& url) const {
    std::string files = "'";  // quoted, as an administrator quotes a path
    files.append(data_.string()).append("'");
    return json{{"REPO_NAME", name},        {"REPO_URL", url},
                {"REPO_BACKEND", backend},  {"FILES_TO_BACKUP", files},
                {"EXCLUDE_FILES", "*.tmp"}, {"RESTIC_PASSWORD", kResticPassword},
                {"RESTIC_PACK_SIZE", "16"}, {"BACKUP_INTERVAL", 60}};
  }

  std::vector<std::string> environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env = testsupport::base_environment(home_);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Starts a server and waits until it accepts connections on `port`.
  [[nodiscard]] bool start_server(const std::string& name, std::vector<std::string> argv,
                                  std::vector<std::string> env, int port,
                                  std::vector<Bind> binds = {}) {
    const fs::path out = root_ / (name + ".out"), err = root_ / (name + ".err");
    servers_.push_back(std::make_unique<Process>(
        process(std::move(argv), std::move(env), root_, out, err, std::move(binds))));
    Process& server = *servers_.back();
    const bool up =
        testsupport::wait_for([&] { return !server.running() || accepts_connections(port); }, 10s);
    if (up && server.running()) return true;
    ADD_FAILURE() << name << " does not listen on 127.0.0.1:" << port << ":\n"
                  << read_file(out) << read_file(err);
    return false;
  }

  // The engine as the test's own tool, with the repository's password; a
  // failure fails the test.
  std::string restic(const std::vector<std::string>& args, const std::vector<std::string>& extra,
                     const std::vector<Bind>& binds = {}) {
    std::vector<std::string> argv = {kRestic};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = environment(extra);
    env.push_back("RESTIC_PASSWORD=" + kResticPassword);
    const ToolResult result = run_tool(argv, env, root_, binds);
    if (result.status != 0) {
      ADD_FAILURE() << "restic " << joined(args) << " failed (" << result.status
                    << "): " << result.err;
    }
    return result.out;
  }

  // Starts the program with `repo` as its only entry and waits until the log
  // holds the backup's outcome: the summary record, or the error record of a
  // backup without one. Meanwhile it collects the command line of every
  // descendant of the program and the environment of the engine's processes.
  // Then ends the program with SIGTERM.
  ProgramRun run_program(const json& repo, const std::vector<std::string>& extra,
                         const std::vector<Bind>& binds = {}) {
    const fs::path dir = root_ / ("run-" + std::to_string(++runs_));
    const fs::path work = dir / "work";
    fs::create_directories(work);
    fs::create_symlink(kRestic, work / "morvane_linux_64");
    write_file(dir / "config.json",
               json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", json::array({repo})}}.dump(2));
    const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt", log = dir / "backup.log";
    const std::string failed_prefix =
        "ERROR:app:Backup von Repo " + repo.at("REPO_NAME").get<std::string>() + " ";

    ProgramRun run;
    Process program(process({kProgram}, environment(extra), work, out, err, binds));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!run.finished && program.running() && std::chrono::steady_clock::now() < deadline) {
      for (const long pid : descendants(program.pid())) {
        const std::vector<std::string> argv = proc_strings(pid, "cmdline");
        if (argv.empty()) continue;
        run.command_lines.insert(joined(argv));
        if (argv[0] == "./morvane_linux_64") {
          for (const std::string& variable : proc_strings(pid, "environ")) {
            run.engine_env.insert(variable);
          }
        }
      }
      for (const std::string& record : record_lines(read_file(log))) {
        if (record.starts_with(kSummaryPrefix) || record.starts_with(failed_prefix)) {
          run.finished = true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    program.terminate();
    run.status = program.wait(30s);
    run.out = read_file(out);
    run.err = read_file(err);
    run.log = read_file(log);
    run.records = record_lines(run.log);
    return run;
  }

  static void expect_no_secret(const ProgramRun& run, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
      SCOPED_TRACE(secret);
      EXPECT_EQ(run.out.find(secret), std::string::npos);
      EXPECT_EQ(run.err.find(secret), std::string::npos);
      EXPECT_EQ(run.log.find(secret), std::string::npos);
      for (const std::string& line : run.command_lines) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  // The run's engine was seen backing up into `url`.
  static void expect_backup_command(const ProgramRun& run, const std::string& url) {
    const std::string command = "./morvane_linux_64 backup -r " + url + " --compression max";
    EXPECT_TRUE(std::any_of(run.command_lines.begin(), run.command_lines.end(),
                            [&](const std::string& line) { return line.starts_with(command); }))
        << "no engine command line seen that starts with: " << command;
  }

  // The run logged one summary record, and the repository holds exactly the
  // snapshot that it names, of the data directory without the excluded file.
  void expect_one_snapshot(const ProgramRun& run, const std::string& url,
                           const std::vector<std::string>& extra,
                           const std::vector<Bind>& binds = {}) {
    std::vector<json> summaries;
    for (const std::string& record : run.records) {
      if (record.starts_with(kSummaryPrefix)) {
        summaries.push_back(json::parse(record.substr(kSummaryPrefix.size())));
      }
    }
    ASSERT_EQ(summaries.size(), 1u) << run.log;
    const json& summary = summaries[0];
    EXPECT_EQ(summary["message_type"], "summary");
    EXPECT_EQ(summary["files_new"], 2);  // brief.txt and notizen.txt; entwurf.tmp is excluded
    const json snapshots = json::parse(restic({"snapshots", "--json", "-r", url}, extra, binds));
    ASSERT_EQ(snapshots.size(), 1u) << snapshots.dump();
    EXPECT_EQ(snapshots[0]["id"], summary["snapshot_id"]);
    EXPECT_EQ(snapshots[0]["paths"], json::array({data_.string()}));
  }

  testsupport::TempDir dir_;
  fs::path root_, home_, data_;
  std::vector<std::unique_ptr<Process>> servers_;  // killed and reaped before dir_ goes
  int runs_ = 0;
};

TEST_F(RemoteBackup, SftpThroughTheHostAliasOfTheSshConfig) {
  const auto sshd = find_tool("sshd", {"/usr/sbin", "/usr/bin", "/sbin"});
  const auto ssh_keygen = find_tool("ssh-keygen", kProgramPath);
  if (!sshd || !ssh_keygen || !find_tool("ssh", kProgramPath)) {
    GTEST_SKIP() << "needs openssh-server and openssh-client: sshd, ssh and ssh-keygen";
  }
  const passwd* account = ::getpwuid(::geteuid());
  ASSERT_NE(account, nullptr);
  const std::string user = account->pw_name;
  const fs::path account_home = account->pw_dir;
  // ssh finds ~/.ssh in the account's home: the test's home lies over it.
  const std::vector<Bind> home_binds = {{home_, account_home}};
  if (const ToolResult probe = run_tool({"/bin/true"}, {}, root_, home_binds); probe.status != 0) {
    GTEST_SKIP() << "cannot lay the test's home over " << account_home
                 << " in a private mount namespace: " << probe.err;
  }

  const int port = free_port();
  const fs::path server = root_ / "sshd", ssh_dir = home_ / ".ssh";
  fs::create_directories(server);
  fs::create_directories(ssh_dir);
  fs::permissions(ssh_dir, fs::perms::owner_all);
  for (const fs::path& key : {server / "host_key", ssh_dir / "id_ed25519_backup"}) {
    const ToolResult made = run_tool(
        {ssh_keygen->string(), "-q", "-t", "ed25519", "-N", "", "-C", "morvane-test", "-f", key},
        {"PATH=/usr/bin:/bin"}, root_);
    ASSERT_EQ(made.status, 0) << made.err;
  }
  write_file(server / "authorized_keys", read_file(ssh_dir / "id_ed25519_backup.pub"));
  write_file(server / "sshd_config",
             filled(R"(Port @PORT@
ListenAddress 127.0.0.1
HostKey @DIR@/host_key
PidFile @DIR@/sshd.pid
AuthorizedKeysFile @DIR@/authorized_keys
# The files lie below the world-writable temporary directory.
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
Subsystem sftp internal-sftp
)",
                    {{"@PORT@", std::to_string(port)}, {"@DIR@", server.string()}}));
  // As root, sshd separates privileges into an empty directory at the fixed
  // path /run/sshd: a private /run gives it one without touching the machine's.
  std::vector<Bind> server_binds;
  if (::geteuid() == 0) {
    fs::create_directories(server / "run" / "sshd");
    fs::permissions(server / "run" / "sshd", fs::perms::owner_all | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read |
                                                 fs::perms::others_exec);
    server_binds.push_back({server / "run", "/run"});
  }
  ASSERT_TRUE(start_server("sshd", {sshd->string(), "-D", "-e", "-f", server / "sshd_config"},
                           {"PATH=/usr/bin:/bin"}, port, server_binds));

  // The client side, as an administrator writes it for the program's account.
  write_file(ssh_dir / "known_hosts",
             "[127.0.0.1]:" + std::to_string(port) + " " + read_file(server / "host_key.pub"));
  write_file(ssh_dir / "config", filled(R"(Host backup-host
  HostName 127.0.0.1
  Port @PORT@
  User @USER@
  IdentityFile ~/.ssh/id_ed25519_backup
  IdentitiesOnly yes
  UserKnownHostsFile ~/.ssh/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
)",
                                        {{"@PORT@", std::to_string(port)}, {"@USER@", user}}));

  const std::string url = "sftp:backup-host:" + (root_ / "srv" / "buero").string();
  (void)restic({"init", "-r", url}, {}, home_binds);
  const ProgramRun run = run_program(entry("Fernsicherung", "SFTP", url), {}, home_binds);
  ASSERT_TRUE(run.finished) << run.log << run.err << read_file(root_ / "sshd.err");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Job: Fernsicherung\n"), std::string::npos);
  expect_backup_command(run, url);
  // restic's own ssh client, told nothing but the alias.
  EXPECT_TRUE(run.command_lines.contains("ssh backup-host -s sftp"))
      << "no ssh command line for the alias seen";
  expect_one_snapshot(run, url, {}, home_binds);
  expect_no_secret(run, {kResticPassword});
}

TEST_F(RemoteBackup, RestServerWithTheLoginOfTheEntry) {
  const auto rclone = find_tool("rclone", kProgramPath);
  if (!rclone) GTEST_SKIP() << "needs rclone";
  const int port = free_port();
  fs::create_directories(root_ / "rest");
  write_file(root_ / "rclone-server.conf", "");
  // The server's login in its environment: rclone reads every flag from there.
  ASSERT_TRUE(start_server("rclone",
                           {rclone->string(), "serve", "restic", "--addr",
                            "127.0.0.1:" + std::to_string(port), root_ / "rest"},
                           {"PATH=/usr/bin:/bin", "HOME=" + root_.string(),
                            "RCLONE_CONFIG=" + (root_ / "rclone-server.conf").string(),
                            "RCLONE_USER=" + kRestUser, "RCLONE_PASS=" + kRestPassword},
                           port));
  const std::string url = "rest:http://127.0.0.1:" + std::to_string(port) + "/buero";
  (void)restic({"init", "-r", url},
               {"RESTIC_REST_USERNAME=" + kRestUser, "RESTIC_REST_PASSWORD=" + kRestPassword});

  struct Case {
    const char* what;
    std::string password;
    bool backed_up;
  };
  const Case cases[] = {{"wrong password", kWrongRestPassword, false},
                        {"right password", kRestPassword, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json repo = entry("REST-Ablage", "REST", url);
    repo["REST_USER"] = kRestUser;
    repo["REST_PASSWORD"] = c.password;
    const ProgramRun run = run_program(repo, {});
    ASSERT_TRUE(run.finished) << run.log << run.err;
    EXPECT_EQ(run.status, 0);
    expect_no_secret(run, {kResticPassword, kRestUser, kRestPassword, kWrongRestPassword});
    if (c.backed_up) {
      // The login reaches the engine in its environment only.
      expect_backup_command(run, url);
      EXPECT_TRUE(run.engine_env.contains("RESTIC_REST_USERNAME=" + kRestUser));
      EXPECT_TRUE(run.engine_env.contains("RESTIC_REST_PASSWORD=" + kRestPassword));
      expect_one_snapshot(
          run, url, {"RESTIC_REST_USERNAME=" + kRestUser, "RESTIC_REST_PASSWORD=" + kRestPassword});
      continue;
    }
    // A refused engine ends within milliseconds, often before the look into
    // /proc finds it: only what was seen of it has been checked above.
    const auto failed =
        std::find_if(run.records.begin(), run.records.end(), [](const std::string& record) {
          return record.starts_with("ERROR:app:Backup von Repo REST-Ablage ohne Zusammenfassung");
        });
    ASSERT_NE(failed, run.records.end()) << run.log;
    EXPECT_NE(run.log.find("401 Unauthorized"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find(kSummaryPrefix), std::string::npos) << run.log;
    const json snapshots = json::parse(
        restic({"snapshots", "--json", "-r", url},
               {"RESTIC_REST_USERNAME=" + kRestUser, "RESTIC_REST_PASSWORD=" + kRestPassword}));
    EXPECT_TRUE(snapshots.empty()) << snapshots.dump();
  }
}

TEST_F(RemoteBackup, RcloneRemoteFromTheConfigInTheEnvironment) {
  if (!find_tool("rclone", kProgramPath)) GTEST_SKIP() << "needs rclone on the program's PATH";
  const fs::path config = root_ / "rclone.conf";
  write_file(config, "[ablage]\ntype = local\n");
  const std::vector<std::string> extra = {"RCLONE_CONFIG=" + config.string()};
  const std::string url = "rclone:ablage:" + (root_ / "remote" / "buero").string();
  (void)restic({"init", "-r", url}, extra);

  const ProgramRun run = run_program(entry("Rclone-Ablage", "RCLONE", url), extra);
  ASSERT_TRUE(run.finished) << run.log << run.err;
  EXPECT_EQ(run.status, 0);
  expect_backup_command(run, url);
  EXPECT_TRUE(std::any_of(
      run.command_lines.begin(), run.command_lines.end(),
      [](const std::string& line) { return line.starts_with("rclone serve restic --stdio"); }))
      << "the engine started no rclone";
  expect_one_snapshot(run, url, extra);
  expect_no_secret(run, {kResticPassword});
}

}  // namespace
