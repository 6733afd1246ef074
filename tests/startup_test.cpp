// Start-up of the built program: fatal configuration errors and the choice of
// the log destination.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/support.h"

namespace {

using nlohmann::json;
using testsupport::Child;
using testsupport::read_file;
using testsupport::record_lines;
using testsupport::without_tray_notice;
using testsupport::write_file;
namespace fs = std::filesystem;

const std::string kSecret = "Startup-Secret-31337";

const std::string kGoodEntry =
    R"({"REPO_NAME":"A","REPO_URL":"/nonexistent/repo","REPO_BACKEND":"LOCAL",
  "FILES_TO_BACKUP":"/etc/hostname","EXCLUDE_FILES":"","RESTIC_PASSWORD":")" +
    kSecret + R"(","RESTIC_PACK_SIZE":"16","BACKUP_INTERVAL":60})";

// A configuration of a good entry and a copy of it with another interval.
std::string with_interval(const json& interval) {
  json second = json::parse(kGoodEntry);
  second["BACKUP_INTERVAL"] = interval;
  return R"({"LOG_LEVEL":7,"REPOSITORIES":[)" + kGoodEntry + "," + second.dump() + "]}";
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Started {
  int status;
  std::string out, err;
  bool log_exists;
  std::string log;
};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    work_ = root_ / "work";
    fs::create_directories(work_);
  }

  // Starts the program; when `until` is given, waits for that text in the log
  // destination, then ends it with SIGTERM.
  Started start(const std::string* config, const std::string& until = "") {
    if (config) {
      write_file(root_ / "config.json", *config);
      // Readable by its owner only, as it should be; otherwise the program
      // warns about it.
      fs::permissions(root_ / "config.json", fs::perms::owner_read | fs::perms::owner_write);
    }
    fs::path out = root_ / "out", err = root_ / "err", log = root_ / "backup.log";
    fs::remove(out);  // so that nothing of an earlier start is taken for this one's
    fs::remove(err);
    Child child({MORVANE_PROGRAM}, work_, out, err, {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"});
    if (!until.empty()) {
      bool seen = testsupport::wait_for([&] {
        return read_file(err).find(until) != std::string::npos ||
               read_file(log).find(until) != std::string::npos;
      });
      EXPECT_TRUE(seen) << "never saw " << until << "\n" << read_file(err);
      child.signal(SIGTERM);
    }
    Started run;
    run.status = child.wait();
    run.out = read_file(out);
    run.err = read_file(err);
    run.log_exists = fs::exists(log);
    run.log = fs::is_regular_file(log) ? read_file(log) : "";  // never block on a named pipe
    return run;
  }

  testsupport::TempDir dir_;
  fs::path root_, work_;
};

TEST_F(Startup, FatalConfigurationErrorsEndWithADiagnostic) {
  struct Case {
    const char* what;
    std::optional<std::string> config;
    const char* diagnostic;  // part of standard error
  };
  const std::string bom = "\xEF\xBB\xBF{\"LOG_LEVEL\":\"INFO\",\"REPOSITORIES\":[]}";
  const Case cases[] = {
      {"no file", std::nullopt, "../config.json: cannot open"},
      {"byte order mark", bom, "../config.json: starts with a byte order mark"},
      {"syntax error", R"({"LOG_LEVEL":"INFO",})",
       "../config.json: not valid JSON: parse error at line 1"},
      {"top level not an object", "[]", "the top level is not a JSON object"},
      {"LOG_LEVEL absent", R"({"REPOSITORIES":[]})", "key \"LOG_LEVEL\" is missing"},
      {"REPOSITORIES absent", R"({"LOG_LEVEL":7})", "key \"REPOSITORIES\" is missing"},
      {"REPOSITORIES not a list", R"({"LOG_LEVEL":7,"REPOSITORIES":{}})", "is not a list"},
      {"entry not an object", R"({"LOG_LEVEL":7,"REPOSITORIES":[1]})",
       "entry 1 of \"REPOSITORIES\" is not a JSON object"},
      {"key absent from an entry",
       R"({"LOG_LEVEL":7,"REPOSITORIES":[{"REPO_NAME":"B","RESTIC_PASSWORD":")" + kSecret +
           R"("}]})",
       "repository entry 1 (\"B\") cannot be used"},
      {"REPO_NAME absent", R"({"LOG_LEVEL":7,"REPOSITORIES":[{"FILES_TO_BACKUP":null}]})",
       "key \"REPO_NAME\" is missing"},
      {"interval a text", with_interval("5"), "repository entry 2 (\"A\") cannot be used"},
      {"interval zero", with_interval(0),
       "\"BACKUP_INTERVAL\" must be a number of minutes above zero"},
      {"interval negative", with_interval(-2.5),
       "\"BACKUP_INTERVAL\" must be a number of minutes above zero"},
      {"interval below a second", with_interval(1e-9),
       "repository entry 2 (\"A\") cannot be used\n\"BACKUP_INTERVAL\" must lie between one "
       "second"},
      {"interval of 1e300 minutes", with_interval(1e300),
       "../config.json: repository entry 2 (\"A\") cannot be used\n\"BACKUP_INTERVAL\" must lie "
       "between"},
      {"a number out of range", R"({"LOG_LEVEL":1e400,"REPOSITORIES":[]})",
       "../config.json: holds a number too large to be used"},
      {"REPO_NAME nested 100,000 deep",
       R"({"LOG_LEVEL":7,"REPOSITORIES":[{"REPO_NAME":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}]}",
       "../config.json: nests lists and objects deeper than 512 levels"},
      {"larger than 4 MiB",
       R"({"LOG_LEVEL":7,"REPOSITORIES":[],"X":")" + std::string(4 * 1024 * 1024, 'x') + R"("})",
       "../config.json: is larger than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root_ / "config.json");
    fs::remove(root_ / "backup.log");
    Started run = start(c.config ? &*c.config : nullptr);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.err.rfind("INFO:main:Morvane 7.0\n", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.diagnostic), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(kSecret), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("std::"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Error:"), std::string::npos) << run.err;  // app::ConfigError: …
    EXPECT_FALSE(run.log_exists);
  }
}

TEST_F(Startup, OnlyRegularFilesAreReadOrLoggedTo) {
  struct Case {
    const char* what;
    const char* fifo;  // made a named pipe
    bool directory;    // made a directory instead
    const char* diagnostic;
  };
  const Case cases[] = {
      {"config.json a named pipe", "config.json", false,
       "../config.json: is a named pipe, not a regular file"},
      {"config.json a directory", nullptr, true,
       "../config.json: is a directory, not a regular file"},
      {"backup.log a named pipe", "backup.log", false,
       "cannot open log file ../backup.log: it is not a regular file"},
  };
  const std::string config = R"({"LOG_LEVEL":"INFO","REPOSITORIES":[]})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "config.json");
    fs::remove_all(root_ / "backup.log");
    write_file(root_ / "config.json", config);
    if (c.fifo) {
      fs::remove(root_ / c.fifo);
      ASSERT_EQ(::mkfifo((root_ / c.fifo).c_str(), 0600), 0);
    }
    if (c.directory) {
      fs::remove(root_ / "config.json");
      fs::create_directory(root_ / "config.json");
    }
    Started run = start(nullptr);  // blocking on the pipe would fail the test by time-out
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(c.diagnostic), std::string::npos) << run.err;
  }
  fs::remove_all(root_ / "config.json");
  fs::remove_all(root_ / "backup.log");
  // A link to a regular file is fine.
  write_file(root_ / "real-config.json", config);
  fs::create_symlink("real-config.json", root_ / "config.json");
  Started run = start(nullptr, "INFO:main:Morvane 7.0\n");
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(Startup, AnInvalidEntrySaysWhichKeyAndWhy) {
  std::string config = R"({"LOG_LEVEL":"INFO","REPOSITORIES":[)" + kGoodEntry +
                       R"(,{"REPO_NAME":"Bad","FILES_TO_BACKUP":"/x","RESTIC_PASSWORD":"p",)"
                       R"("BACKUP_INTERVAL":5,"REPO_BACKEND":"local"},)"
                       R"({"REPO_NAME":"Worse","FILES_TO_BACKUP":null}]})";
  Started run = start(&config, "Repo Worse hat ungültige Konfiguration.");
  EXPECT_NE(run.log.find("ERROR:app:Repo Bad hat ungültige Konfiguration.\n"
                         "  REPO_BACKEND: \"local\" is not one of LOCAL, S3, SFTP, REST, RCLONE\n"
                         "ERROR:app:Repo Worse hat ungültige Konfiguration.\n"
                         "  FILES_TO_BACKUP: is null\n"),
            std::string::npos)
      << run.log;
}

// The program started with its standard output set up by `setup` in the
// child (before exec); standard error goes to `err`.
pid_t start_with_stdout(const fs::path& work, const fs::path& err,
                        const std::function<void()>& setup) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(e, STDERR_FILENO);
    ::close(e);
    setup();
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    char* argv[] = {const_cast<char*>(MORVANE_PROGRAM), nullptr};
    char path[] = "PATH=/usr/bin:/bin";
    char lang[] = "LANG=C.UTF-8";
    char* envp[] = {path, lang, nullptr};
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  bool ended = testsupport::wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1000;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST_F(Startup, AClosedOrVanishedConsoleNeverEndsOrMisdirectsTheProgram) {
  // No engine in the working directory: each run prints its "Job:" line and
  // fails at the unlock, which the scheduler logs.
  const std::string config = R"({"LOG_LEVEL":"INFO","REPOSITORIES":[)" + kGoodEntry + "]}";
  write_file(root_ / "config.json", config);
  struct Case {
    const char* what;
    std::function<void()> setup;
  };
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const Case cases[] = {
      {"standard output closed", [] { ::close(STDOUT_FILENO); }},
      {"standard output a pipe whose reader is gone",
       [&] {
         ::dup2(pipe_fds[1], STDOUT_FILENO);
         ::close(pipe_fds[0]);
         ::close(pipe_fds[1]);
       }},
  };
  ::close(pipe_fds[0]);  // the parent reads nothing: every write gets a broken pipe
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root_ / "backup.log");
    const fs::path err = root_ / "err";
    const pid_t pid = start_with_stdout(work_, err, c.setup);
    const fs::path log = root_ / "backup.log";
    EXPECT_TRUE(testsupport::wait_for([&] {
      return read_file(log).find("ERROR:sched:Job \"backup A\"") != std::string::npos;
    })) << read_file(log)
        << read_file(err);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_status(pid), 0) << read_file(err);
    EXPECT_EQ(read_file(log).find("Job: A"), std::string::npos) << read_file(log);
  }
  ::close(pipe_fds[1]);
}

TEST_F(Startup, OnlyTheThreeExactLevelsMoveTheLogToTheFile) {
  struct Case {
    const char* level;  // JSON
    bool to_file;
    bool info_records_kept;
  };
  const Case cases[] = {
      {R"("DEBUG")", true, true}, {R"("INFO")", true, true},     {R"("ERROR")", true, false},
      {R"("info")", false, true}, {R"("WARNING")", false, true}, {"20", false, true},
      {"null", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    fs::remove(root_ / "backup.log");
    std::string config = std::string(R"({"LOG_LEVEL":)") + c.level +
                         R"(,"EXTRA":1,"REPOSITORIES":[)" + kGoodEntry +
                         R"(,{"REPO_NAME":"Bad","FILES_TO_BACKUP":null}]})";
    // The bad entry's ERROR record comes after the good entry's INFO record.
    Started run = start(&config, "Repo Bad hat ungültige Konfiguration.");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.log_exists, c.to_file);
    std::string records = c.to_file ? run.log : run.err;
    auto lines = record_lines(records);
    auto has = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_EQ(has("INFO:app:Füge Repo A zum Scheduler hinzu."), c.info_records_kept) << records;
    EXPECT_TRUE(has("ERROR:app:Repo Bad hat ungültige Konfiguration.")) << records;
    if (c.to_file) {
      EXPECT_EQ(without_tray_notice(run.err), "INFO:main:Morvane 7.0\n");
      EXPECT_EQ(run.log.find("INFO:main:"), std::string::npos);
    }
    // MODULE_DIR is the first line: in a development build the source tree's src/app.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1),
              (fs::canonical(MORVANE_SOURCE_DIR) / "src" / "app").string() + "\n");
    EXPECT_EQ(run.err.find(kSecret), std::string::npos);
    EXPECT_EQ(run.log.find(kSecret), std::string::npos);
  }
}

TEST_F(Startup, AnEmptyListRunsIdleUntilEndedAndSaysSo) {
  std::string config = R"({"LOG_LEVEL":"INFO","REPOSITORIES":[]})";
  write_file(root_ / "backup.log", "from an earlier run\n");
  const std::string nothing = "kein gültiges Repo; es wird nichts gesichert";
  Started run = start(&config, "WARNING:app:" + nothing + "\n");
  EXPECT_EQ(run.status, 0);
  // The update search at start fails (no deployment settings beside the
  // build) and is logged; there is no periodic search. That nothing is
  // backed up is said in the log and on standard error.
  EXPECT_EQ(run.log.rfind("from an earlier run\nERROR:app:Update fehlgeschlagen\n", 0), 0u)
      << run.log;
  EXPECT_EQ(record_lines(run.log), (std::vector<std::string>{"ERROR:app:Update fehlgeschlagen",
                                                             "WARNING:app:" + nothing}));
  EXPECT_NE(run.err.find("Morvane: " + nothing + "\n"), std::string::npos) << run.err;
  EXPECT_NE(run.log.find("deployment.json\": cannot be read"), std::string::npos) << run.log;
}

TEST_F(Startup, AConfigurationErrorReachesTheLogFileWithTheNearestKey) {
  const std::string config =
      R"({"LOG_LEVEL":"INFO","REPOSITORIES":[{"REPO_NAME":"B","FILES_TO_BACKUPS":"/srv",)"
      R"("RESTIC_PASSWORD":"p","BACKUP_INTERVAL":5}]})";
  Started run = start(&config);
  EXPECT_NE(run.status, 0);
  const std::string hint =
      "../config.json: repository entry 1: key \"FILES_TO_BACKUPS\" is not known; did you mean "
      "\"FILES_TO_BACKUP\"?\n"
      "morvane-check ../config.json says what else a start would make of it";
  EXPECT_NE(run.err.find("Morvane: start-up failed:\n../config.json: repository entry 1"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(hint + "\n"), std::string::npos) << run.err;
  ASSERT_TRUE(run.log_exists);
  EXPECT_NE(run.log.find("ERROR:app:Morvane startet nicht\n  ../config.json: repository entry 1"),
            std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("  morvane-check ../config.json says what else"), std::string::npos)
      << run.log;
}

TEST_F(Startup, WarnsWhenOthersMayReadTheConfiguration) {
  struct Case {
    unsigned mode;
    const char* level;    // JSON
    const char* readers;  // nullptr: no warning
  };
  const Case cases[] = {
      {0644, R"("INFO")", "group and others"},
      {0640, "7", "group"},
      {0604, R"("ERROR")", nullptr},  // the threshold keeps warnings out
      {0604, R"("DEBUG")", "others"},
      {0600, R"("INFO")", nullptr},
      {0400, "7", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " " << c.level);
    fs::remove(root_ / "backup.log");
    write_file(root_ / "config.json",
               std::string(R"({"LOG_LEVEL":)") + c.level + R"(,"REPOSITORIES":[]})");
    fs::permissions(root_ / "config.json", static_cast<fs::perms>(c.mode));
    Started run = start(nullptr, "Update fehlgeschlagen\n");
    EXPECT_EQ(run.status, 0);
    const std::string& records = run.log_exists ? run.log : run.err;
    const std::string warning =
        "WARNING:app:Datei mit Passwörtern ist für andere lesbar: "
        "../config.json\n";
    if (c.readers == nullptr) {
      EXPECT_EQ(records.find("WARNING:app:Datei mit Passwörtern"), std::string::npos) << records;
      continue;
    }
    // Before the start-up update search, and with the remedy.
    EXPECT_NE(records.find(warning + "  ../config.json can be read by " + c.readers +
                           "; make it readable by its owner only (chmod 600 "
                           "../config.json)\nERROR:app:Update fehlgeschlagen\n"),
              std::string::npos)
        << records;
  }
}

// Started as root, the program runs the engine with the passwords in its
// environment: a working directory, engine or configuration that another
// user could change ends the start before anything is read or run.
TEST_F(Startup, AsRootRefusesWhatAnotherUserCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  constexpr uid_t kStranger = 4242;
  const std::string config = R"({"LOG_LEVEL":"INFO","REPOSITORIES":[)" + kGoodEntry + "]}";
  const fs::path engine = work_ / "morvane_linux_64";
  struct Case {
    const char* what;
    std::function<void(const fs::path& root, const fs::path& work)> spoil;
    std::string named;    // the path the diagnostic names
    std::string problem;  // "@": the test's directory
  };
  const Case cases[] = {
      {"engine of another user",
       [&](const fs::path&, const fs::path&) {
         ASSERT_EQ(::lchown(engine.c_str(), kStranger, static_cast<gid_t>(-1)), 0);
       },
       "the engine ./morvane_linux_64", "it is owned by uid 4242, not by root"},
      {"engine writable by its group",
       [&](const fs::path&, const fs::path&) { fs::permissions(engine, fs::perms(0775)); },
       "the engine ./morvane_linux_64", "it is writable by its group (mode 0775)"},
      {"working directory writable by others",
       [](const fs::path&, const fs::path& work) { fs::permissions(work, fs::perms(0777)); },
       "the working directory @/work", "it is writable by others (mode 0777)"},
      {"configuration of another user behind a link",
       [](const fs::path& root, const fs::path&) {
         fs::create_directory(root / "etc");
         fs::rename(root / "config.json", root / "etc" / "config.json");
         fs::create_symlink(root / "etc" / "config.json", root / "config.json");
         ASSERT_EQ(::lchown((root / "etc").c_str(), kStranger, static_cast<gid_t>(-1)), 0);
       },
       "the configuration ../config.json", "@/etc on its path is owned by uid 4242, not by root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_);
    fs::create_directories(work_);
    fs::permissions(root_, fs::perms(0755));
    write_file(engine, "#!/bin/sh\necho engine ran >>\"$0.ran\"\n");
    fs::permissions(engine, fs::perms(0755));
    write_file(root_ / "config.json", config);
    fs::permissions(root_ / "config.json", fs::perms(0600));
    c.spoil(root_, work_);
    Started run = start(nullptr);
    const std::string base = fs::canonical(root_).string();
    std::string problem = c.problem, named = c.named;
    for (std::string* text : {&problem, &named}) {
      for (std::size_t at; (at = text->find('@')) != std::string::npos;) text->replace(at, 1, base);
    }
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("Morvane runs as root and does not take " + named + ": " + problem +
                           ". Another user could change it. Give it and every directory above "
                           "it to root and take the write right from group and others (chown "
                           "root; chmod go-w), or start Morvane elsewhere.\n"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(run.log_exists);  // nothing read: the log stays closed
    EXPECT_FALSE(fs::exists(work_ / "morvane_linux_64.ran"));
  }
}

// Two copies on one configuration would back up, mail and update twice: a
// second copy in the same working directory ends at once and says why, on
// standard error and in the log file; a copy below another configuration
// runs beside the first.
TEST_F(Startup, ASecondCopyOnTheSameConfigurationEndsAndNamesTheFirst) {
  const std::string config = R"({"LOG_LEVEL":"INFO","REPOSITORIES":[]})";
  write_file(root_ / "config.json", config);
  fs::permissions(root_ / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  const fs::path log = root_ / "backup.log";
  Child first({MORVANE_PROGRAM}, work_, root_ / "out1", root_ / "err1", env);
  ASSERT_TRUE(testsupport::wait_for([&] {
    return read_file(log).find("Update fehlgeschlagen\n") != std::string::npos;
  })) << read_file(root_ / "err1");

  const fs::path base = fs::canonical(root_);
  const std::string pid = std::to_string(first.pid());
  const std::string diagnostic =
      "another copy of Morvane (process " + pid + ") is running on the configuration in " +
      base.string() + " and holds " + (base / "morvane.lock").string() +
      "; this copy ends. Stop that copy before starting another, or start this one below a "
      "configuration of its own";
  {
    // "--help" changes nothing: the arguments are ignored.
    Child second({MORVANE_PROGRAM, "--help"}, work_, root_ / "out2", root_ / "err2", env);
    EXPECT_EQ(second.wait(), 1);
  }
  EXPECT_EQ(without_tray_notice(read_file(root_ / "err2")),
            "INFO:main:Morvane 7.0\nMorvane: start-up failed:\n" + diagnostic + "\n");
  EXPECT_NE(read_file(log).find("ERROR:app:Morvane läuft bereits in " + base.string() + " (PID " +
                                pid + ")\n  " + diagnostic + "\n"),
            std::string::npos)
      << read_file(log);
  EXPECT_EQ(count(read_file(log), "Update fehlgeschlagen"), 1) << read_file(log);
  EXPECT_TRUE(testsupport::alive(first.pid()));

  // With the log on standard error the second copy says it there once.
  testsupport::TempDir other_dir;
  const fs::path other = other_dir.path();
  fs::create_directories(other / "work");
  write_file(other / "config.json", R"({"LOG_LEVEL":7,"REPOSITORIES":[]})");
  fs::permissions(other / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  Child beside({MORVANE_PROGRAM}, other / "work", other / "out", other / "err", env);
  EXPECT_TRUE(testsupport::wait_for([&] {
    return read_file(other / "err").find("Update fehlgeschlagen\n") != std::string::npos;
  })) << read_file(other / "err");
  {
    Child third({MORVANE_PROGRAM}, other / "work", other / "out3", other / "err3", env);
    EXPECT_EQ(third.wait(), 1);
  }
  const std::string err3 = read_file(other / "err3");
  EXPECT_EQ(count(err3, "läuft bereits"), 0) << err3;
  EXPECT_EQ(count(err3, "is running on the configuration in " + fs::canonical(other).string()), 1)
      << err3;

  first.signal(SIGTERM);
  beside.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(beside.wait(), 0) << read_file(other / "err");
}

TEST_F(Startup, AnUnopenableLogFileIsFatal) {
  fs::create_directories(root_ / "backup.log");
  std::string config = R"({"LOG_LEVEL":"INFO","REPOSITORIES":[]})";
  Started run = start(&config);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("cannot open log file ../backup.log"), std::string::npos) << run.err;
}

}  // namespace
