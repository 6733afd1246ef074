// The built program backs up into an S3 bucket with the engine it ships:
// s3rver on 127.0.0.1 (tests/s3/server.js), which refuses every request not
// signed with the test's key pair, holds the repository, while a local entry
// is backed up at the same moments. The S3 entry's keys must reach that
// entry's engine and nothing else: not the local entry's engine, not the
// program's own environment, no command line, no output and no log.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/support.h"

namespace {

using nlohmann::json;
using testsupport::Child;
using testsupport::read_file;
using testsupport::record_lines;
using testsupport::wait_for;
using testsupport::write_file;
namespace fs = std::filesystem;

const char* const kProgram = MORVANE_PROGRAM;
const char* const kRestic = MORVANE_ENGINE;
const char* const kNode = MORVANE_NODE_PROGRAM;
const char* const kServerScript = MORVANE_S3_SERVER;

// Recognisable secrets: each may show only in the environment of the engine
// of its own entry.
const std::string kAccessKeyId = "AKIA-Morvane-4f9c2a";
const std::string kSecretKey = "S3-Secret-b7d10e55c3";
const std::string kS3Password = "Pw-S3-0c8e4d";
const std::string kLocalPassword = "Pw-Local-e61a9b";
const std::vector<std::string> kSecrets = {kAccessKeyId, kSecretKey, kS3Password, kLocalPassword};

const std::string kBucket = "morvane-backups";
const std::string kSummaryPrefix = "INFO:root:Backupprozess beendet: ";

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// s3rver with one bucket, the key pair in its environment, started in a
// process group of its own. The group is killed and the server reaped when
// the object goes.
class S3Server {
 public:
  explicit S3Server(const fs::path& dir) : out_(dir / "server.out"), err_(dir / "server.err") {
    fs::create_directories(dir / "data");
    const std::vector<std::string> argv = {
        kNode, kServerScript, "--directory", (dir / "data").string(), "--bucket", kBucket};
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.string(),
                                          "S3_SERVER_ACCESS_KEY_ID=" + kAccessKeyId,
                                          "S3_SERVER_SECRET_ACCESS_KEY=" + kSecretKey};
    std::vector<char*> args = c_strings(argv), envp = c_strings(env);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // also here: whichever side runs first
  }
  ~S3Server() {
    if (pid_ <= 0) return;
    if (!reaped_) ::kill(-pid_, SIGKILL);
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
  }
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  // The port once the server listens; 0 when it ended or did not listen
  // within 30 seconds.
  int port() {
    int port = 0;
    (void)wait_for(
        [&] {
          const std::string out = read_file(out_);
          const std::string prefix = "listening 127.0.0.1:";
          if (const auto at = out.find(prefix); at != std::string::npos && out.back() == '\n') {
            port = std::stoi(out.substr(at + prefix.size()));
            return true;
          }
          if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            reaped_ = true;
            return true;
          }
          return false;
        },
        std::chrono::seconds(30));
    return port;
  }
  std::string errors() const { return read_file(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Watches a running program every 20 ms from a thread of its own, until
// stop(): the command lines of all its descendants and its own environment,
// as /proc shows them. Read the results after stop(). It begins once the
// process runs `program`: until its exec, a child just started still shows
// the environment of the test that started it.
class Watcher {
 public:
  Watcher(long pid, const fs::path& program)
      : pid_(pid), program_(fs::canonical(program)), thread_([this] { run(); }) {}
  ~Watcher() { stop(); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Each distinct command line, its arguments joined by NUL as in /proc.
  const std::set<std::string>& command_lines() const { return command_lines_; }
  // Each distinct content of the program's /proc/PID/environ.
  const std::set<std::string>& environments() const { return environments_; }

 private:
  void run() {
    const fs::path exe = "/proc/" + std::to_string(pid_) + "/exe";
    while (!stop_) {
      std::error_code error;
      if (fs::read_symlink(exe, error) == program_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (!stop_) {
      scan();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void scan() {
    std::multimap<long, long> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const long pid = std::stol(name);
      children.emplace(testsupport::proc_stat(pid).parent, pid);
    }
    std::vector<long> pending = {pid_};
    while (!pending.empty()) {
      const long parent = pending.back();
      pending.pop_back();
      const auto [first, last] = children.equal_range(parent);
      for (auto it = first; it != last; ++it) {
        pending.push_back(it->second);
        std::string line = read_file("/proc/" + std::to_string(it->second) + "/cmdline");
        if (!line.empty()) command_lines_.insert(std::move(line));
      }
    }
    std::string environment = read_file("/proc/" + std::to_string(pid_) + "/environ");
    if (!environment.empty()) environments_.insert(std::move(environment));
  }

  const long pid_;
  const fs::path program_;
  std::atomic<bool> stop_ = false;
  std::set<std::string> command_lines_;
  std::set<std::string> environments_;
  std::thread thread_;
};

// "NAME=value" entries of a NUL-separated environment block, sorted.
std::vector<std::string> environment_entries(const std::string& block) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\0', start);
    if (end == std::string::npos) end = block.size();
    if (end > start) entries.push_back(block.substr(start, end - start));
    start = end + 1;
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<std::string> sorted(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The engine as the program starts it: records the environment the program
// gave it in RUNS/<s3|local>-<backup|unlock>-<pid>.env, then becomes the
// real engine. The S3 entry's backup command first waits, at most 20 s,
// until two more runs of the local entry have begun, the later of which
// began while this command was already running; it notes whether they did.
const char* const kEngineWrapper = R"(#!/bin/sh
runs='@RUNS@'
kind=local
for arg in "$@"; do case "$arg" in s3:*) kind=s3 ;; esac; done
command=unlock
if [ "$1" = backup ]; then command=backup; fi
record="$runs/$kind-$command-$$"
cat "/proc/$$/environ" > "$record.tmp" && mv "$record.tmp" "$record.env"
if [ "$kind-$command" = s3-backup ]; then
  before=$(ls "$runs" | grep -c '^local-unlock-.*\.env$')
  i=0
  while [ "$i" -lt 400 ]; do
    now=$(ls "$runs" | grep -c '^local-unlock-.*\.env$')
    if [ "$now" -ge $((before + 2)) ]; then echo overlapped > "$runs/s3-backup-overlap"; break; fi
    sleep 0.05
    i=$((i + 1))
  done
fi
exec '@ENGINE@' "$@"
)";

std::size_t count_records(const fs::path& runs, const std::string& prefix) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(runs)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".env")) ++count;
  }
  return count;
}

// The summary records in a log text.
std::vector<json> summaries(const std::string& log_text) {
  std::vector<json> records;
  for (const std::string& line : record_lines(log_text)) {
    if (line.starts_with(kSummaryPrefix)) {
      records.push_back(json::parse(line.substr(kSummaryPrefix.size())));
    }
  }
  return records;
}

class S3Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    work_ = root_ / "work";
    runs_ = root_ / "engine-runs";
    fs::create_directories(work_);
    fs::create_directories(runs_);
    std::string wrapper = kEngineWrapper;
    wrapper.replace(wrapper.find("@RUNS@"), 6, runs_.string());
    wrapper.replace(wrapper.find("@ENGINE@"), 8, kRestic);
    write_file(work_ / "morvane_linux_64", wrapper);
    fs::permissions(work_ / "morvane_linux_64", fs::perms::owner_all);

    s3_data_ = root_ / "s3-data";
    fs::create_directories(s3_data_ / "Akten");
    write_file(s3_data_ / "brief.txt", "Sehr geehrte Damen und Herren\n");
    write_file(s3_data_ / "Akten" / "2026.txt", "Akte 2026\n");
    write_file(s3_data_ / "Akten" / "2025.txt", "Akte 2025\n");
    write_file(s3_data_ / "Akten" / "entwurf.tmp", "temporary\n");
    local_data_ = root_ / "local-data";
    fs::create_directories(local_data_);
    write_file(local_data_ / "notiz.txt", "notiz\n");

    server_ = std::make_unique<S3Server>(root_ / "s3");
    const int port = server_->port();
    ASSERT_NE(port, 0) << server_->errors();
    s3_url_ = "s3:http://127.0.0.1:" + std::to_string(port) + "/" + kBucket + "/buero";
    {
      // Both at once: each init spends a few seconds on its key.
      std::vector<std::string> env = testsupport::base_environment(root_);
      env.push_back("RESTIC_PASSWORD=" + kLocalPassword);
      Child local_init({kRestic, "init", "-r", (root_ / "local-repo").string()}, root_,
                       root_ / "local-init.out", root_ / "local-init.err", env);
      const EngineResult s3_init = engine({"init", "-r", s3_url_}, kS3Password);
      ASSERT_EQ(s3_init.status, 0) << s3_init.err << server_->errors();
      ASSERT_EQ(local_init.wait(std::chrono::seconds(120)), 0)
          << read_file(root_ / "local-init.err");
    }
    // The server checks the keys: with a wrong secret the bucket stays shut.
    // (init asks once; commands on a repository would retry for minutes.)
    const EngineResult refused = engine({"init", "-r", s3_url_ + "-2"}, kS3Password, "wrong");
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("signature"), std::string::npos) << refused.err;
  }

  struct EngineResult {
    int status;
    std::string out, err;
  };

  // The shipped engine as the test's own tool, with the S3 keys (the secret
  // key given) and the password in its environment.
  EngineResult engine(const std::vector<std::string>& args, const std::string& password,
                      const std::string& secret = kSecretKey) {
    std::vector<std::string> argv = {kRestic};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = testsupport::base_environment(root_);
    env.push_back("RESTIC_PASSWORD=" + password);
    env.push_back("AWS_ACCESS_KEY_ID=" + kAccessKeyId);
    env.push_back("AWS_SECRET_ACCESS_KEY=" + secret);
    const fs::path out = root_ / "engine.out", err = root_ / "engine.err";
    Child child(argv, root_, out, err, env);
    const int status = child.wait(std::chrono::seconds(120));
    return {status, read_file(out), read_file(err)};
  }

  json s3_entry() const {
    return json{{"REPO_NAME", "Büro S3"},
                {"REPO_URL", s3_url_},
                {"REPO_BACKEND", "S3"},
                {"FILES_TO_BACKUP", s3_data_.string()},
                {"EXCLUDE_FILES", "*.tmp"},
                {"RESTIC_PASSWORD", kS3Password},
                {"RESTIC_PACK_SIZE", "16"},
                {"BACKUP_INTERVAL", 60},
                {"AWS_ACCESS_KEY_ID", kAccessKeyId},
                {"AWS_SECRET_ACCESS_KEY", kSecretKey}};
  }

  // Backed up about every second, so that its runs fall before, during and
  // after the S3 entry's one run.
  json local_entry() const {
    return json{{"REPO_NAME", "Lokal"},     {"REPO_URL", (root_ / "local-repo").string()},
                {"REPO_BACKEND", "LOCAL"},  {"FILES_TO_BACKUP", local_data_.string()},
                {"EXCLUDE_FILES", "*.tmp"}, {"RESTIC_PASSWORD", kLocalPassword},
                {"RESTIC_PACK_SIZE", "16"}, {"BACKUP_INTERVAL", 0.0167}};
  }

  testsupport::TempDir dir_;
  fs::path root_, work_, runs_, s3_data_, local_data_;
  std::unique_ptr<S3Server> server_;
  std::string s3_url_;
};

TEST_F(S3Backup, BacksUpToTheBucketWithKeysForItsEngineOnly) {
  write_file(root_ / "config.json",
             json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", {s3_entry(), local_entry()}}}.dump(2));
  const std::vector<std::string> program_env = testsupport::base_environment(root_);
  const fs::path out = root_ / "stdout.txt", err = root_ / "stderr.txt", log = root_ / "backup.log";

  Child program({kProgram}, work_, out, err, program_env);
  Watcher watcher(program.pid(), kProgram);
  // The S3 entry's one backup holds three files; the local entry's, one.
  const auto s3_summary_logged = [&] {
    for (const json& summary : summaries(read_file(log))) {
      if (summary.value("files_new", 0) == 3) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_for(s3_summary_logged, std::chrono::seconds(90)))
      << read_file(log) << read_file(err) << server_->errors();
  // Two more runs of the local entry, begun after the S3 engine had written
  // its summary and so after it ended or while it was ending.
  const std::size_t local_runs = count_records(runs_, "local-unlock-");
  EXPECT_TRUE(wait_for([&] { return count_records(runs_, "local-unlock-") >= local_runs + 2; },
                       std::chrono::seconds(60)))
      << read_file(log);
  const std::string environ_after =
      read_file("/proc/" + std::to_string(program.pid()) + "/environ");
  watcher.stop();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);

  // The snapshot in the bucket, with the summary record that names it.
  const EngineResult listed = engine({"snapshots", "--json", "-r", s3_url_}, kS3Password);
  ASSERT_EQ(listed.status, 0) << listed.err;
  const json snapshots = json::parse(listed.out);
  ASSERT_EQ(snapshots.size(), 1u) << listed.out;
  EXPECT_EQ(snapshots[0]["paths"], json::array({s3_data_.string()}));
  const std::string log_text = read_file(log);
  const std::vector<json> logged = summaries(log_text);
  const auto s3_summary = std::find_if(logged.begin(), logged.end(), [&](const json& summary) {
    return summary.value("snapshot_id", "") == snapshots[0]["id"];
  });
  ASSERT_NE(s3_summary, logged.end()) << log_text;
  EXPECT_EQ((*s3_summary)["files_new"], 3);  // entwurf.tmp is excluded

  // Each engine got the program's environment and its own entry's values,
  // nothing more: the local entry's engines, before, during and after the
  // S3 run, saw no AWS key.
  EXPECT_EQ(read_file(runs_ / "s3-backup-overlap"), "overlapped\n")
      << "no run of the local entry began while the S3 backup command ran";
  std::vector<std::string> s3_expected = program_env, local_expected = program_env;
  for (const std::string& variable :
       {"RESTIC_PASSWORD=" + kS3Password, std::string("RESTIC_PACK_SIZE=16"),
        "AWS_ACCESS_KEY_ID=" + kAccessKeyId, "AWS_SECRET_ACCESS_KEY=" + kSecretKey}) {
    s3_expected.push_back(variable);
  }
  local_expected.push_back("RESTIC_PASSWORD=" + kLocalPassword);
  local_expected.push_back("RESTIC_PACK_SIZE=16");
  std::map<std::string, int> engines;
  for (const auto& entry : fs::directory_iterator(runs_)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".env")) continue;
    SCOPED_TRACE(name);
    const std::string kind = name.substr(0, name.rfind('-'));
    ++engines[kind];
    EXPECT_EQ(environment_entries(read_file(entry.path())),
              sorted(kind.starts_with("s3-") ? s3_expected : local_expected));
  }
  EXPECT_EQ(engines["s3-unlock"], 1);
  EXPECT_EQ(engines["s3-backup"], 1);
  EXPECT_GE(engines["local-unlock"], 3);
  EXPECT_GE(engines["local-backup"], 3);

  // The program's own environment, while the runs went on and after them.
  ASSERT_FALSE(watcher.environments().empty());
  for (const std::string& environment : watcher.environments()) {
    EXPECT_EQ(environment_entries(environment), sorted(program_env));
  }
  EXPECT_EQ(environment_entries(environ_after), sorted(program_env));

  // No secret on a command line of any process the program started, nor in
  // its output or its log. The S3 backup command was among those seen.
  const bool saw_s3_backup = std::any_of(
      watcher.command_lines().begin(), watcher.command_lines().end(), [&](const std::string& line) {
        return line.find(std::string("backup\0-r\0", 10) + s3_url_) != std::string::npos;
      });
  EXPECT_TRUE(saw_s3_backup);
  const std::string stdout_text = read_file(out), stderr_text = read_file(err);
  for (const std::string& secret : kSecrets) {
    SCOPED_TRACE(secret);
    for (const std::string& line : watcher.command_lines()) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_EQ(stdout_text.find(secret), std::string::npos);
    EXPECT_EQ(stderr_text.find(secret), std::string::npos);
    EXPECT_EQ(log_text.find(secret), std::string::npos);
  }
}

}  // namespace
