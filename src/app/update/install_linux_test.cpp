#include "app/update/install_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "release/archive.h"
#include "tests/support/notify_fixture.h"
#include "tests/support/support.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testsupport::mode_of;
using testsupport::names_in;
using testsupport::read_file;
using testsupport::record_lines;
using testsupport::Umask;
using testsupport::write_file;
using Records = std::vector<std::string>;

UpdateScriptValues values_for(const fs::path& src, const fs::path& dst) {
  InstallArgs args;
  args.src_dir = src;
  args.dst_dir = dst;
  return script_values(args);
}

TEST(UpdateScriptText, FillsEveryPlaceholderWithThePlainPath) {
  UpdateScriptValues values = values_for("/opt/new version", "/opt/install dir");
  values.version = "7.1";
  values.failure_record = "/opt/install dir/update_cache/failed_update.json";
  const std::string text = update_script_text(values);
  for (const char* line :
       {"src=\"/opt/new version\"\n", "dst=\"/opt/install dir\"\n", "version=\"7.1\"\n",
        "record=\"/opt/install dir/update_cache/failed_update.json\"\n", "ready_seconds=300\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.rfind("#!/bin/bash\n", 0), 0u);
  EXPECT_EQ(text.find("{src_dir}"), std::string::npos);
}

TEST(UpdateScriptText, RefusesPathsThatWouldChangeWhatTheScriptRuns) {
  for (const char* dir :
       {"/opt/a\"; rm -rf ~; \"", "/opt/$HOME", "/opt/`id`", "/opt/a\\", "/opt/line\nbreak"}) {
    SCOPED_TRACE(dir);
    EXPECT_THROW((void)update_script_text(values_for(dir, "/opt/Morvane")), InstallError);
    EXPECT_THROW((void)update_script_text(values_for("/tmp/new", dir)), InstallError);
  }
  EXPECT_NO_THROW(
      (void)update_script_text(values_for("/opt/Grüße & (new) 'x'/7.1", "/opt/Morvane")));
  UpdateScriptValues odd = values_for("/tmp/7.1", "/opt/Morvane");
  odd.version = "7.1\"; id; \"";
  EXPECT_THROW((void)update_script_text(odd), InstallError);
}

TEST(NamedValuesText, BracesAroundQuotedPairs) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> values;
    std::string text;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{{"log_file_name", "install.log"}}, "{'log_file_name': 'install.log'}"},
      {{{"log_file_name", "install.log"}, {"extra", "a b"}},
       "{'log_file_name': 'install.log', 'extra': 'a b'}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(named_values_text(c.values), c.text);
  }
}

// An install directory holding an old program, an unpacked new version beside
// it (both with blanks in their names), and the log in a file. end() stands in
// for the end of the process: it records the log as it was at that moment and
// kills the script, which would otherwise sleep and then copy.
class LinuxInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(src_);
    fs::create_directories(dst_ / "data");
    write_file(src_ / "main", "new program");
    write_file(dst_ / "main", "old program");
    write_file(dst_ / "keep.txt", "kept");
    write_file(dst_ / "data" / "state", "state");
    logging::log_to_file(log_file_, logging::Level::kDebug);
  }
  void TearDown() override { logging::log_to_stderr(logging::Level::kDebug); }

  InstallArgs args() const {
    InstallArgs a;
    a.src_dir = src_;
    a.dst_dir = dst_;
    a.named_values = {{"log_file_name", "install.log"}};
    return a;
  }

  EndProcess end() {
    return [this](proc::Process& script) {
      ++ends_;
      records_at_end_ = records();
      ::kill(static_cast<pid_t>(script.pid()), SIGKILL);
    };
  }

  Records records() const { return record_lines(read_file(log_file_)); }
  std::string moving() const {
    return "DEBUG:app:Moving content of " + src_.string() + " to " + dst_.string() + ".";
  }
  std::string starting() const { return "DEBUG:app:Starting update script: " + script_.string(); }

  testsupport::TempDir dir_;
  const fs::path log_file_ = dir_.path() / "test.log";
  const fs::path src_ = dir_.path() / "update cache" / "extracted" / "7.1";
  const fs::path dst_ = dir_.path() / "install dir";
  const fs::path script_ = dst_ / "update_and_restart.sh";
  int ends_ = 0;
  Records records_at_end_;
};

TEST_F(LinuxInstall, WritesTheScriptLogsEachStepAndEndsTheProcess) {
  auto a = args();
  a.named_values.emplace_back("channel", "final");
  linux_install(a, /*symlinks=*/true, end());

  EXPECT_EQ(ends_, 1);
  EXPECT_EQ(records_at_end_,
            (Records{"DEBUG:app:Kwargs not used: {'log_file_name': 'install.log', 'channel': "
                     "'final'}",
                     moving(), starting()}));
  EXPECT_EQ(read_file(script_), update_script_text(values_for(src_, dst_)));
  // Nothing purged, no temporary file left behind.
  EXPECT_EQ(names_in(dst_),
            (std::set<std::string>{"data", "keep.txt", "main", "update_and_restart.sh"}));
  EXPECT_EQ(read_file(dst_ / "main"), "old program");
}

// Under a service manager the script is made the service's main process
// after it has started and before the process ends, and the installer waits
// at the barrier until the manager has taken that in.
TEST_F(LinuxInstall, TellsTheServiceManagerThatTheScriptIsTheMainProcessBeforeTheEnd) {
  notify_fixture::NotifySocket manager(notify_fixture::NotifySocket::Kind::kAbstract, dir_.path());
  notify_fixture::ScopedEnv env("NOTIFY_SOCKET", manager.address());
  std::vector<std::string> told_at_end;
  long script_pid = 0;
  linux_install(args(), false, [&](proc::Process& script) {
    told_at_end = manager.texts();
    script_pid = script.pid();
    end()(script);
  });
  EXPECT_EQ(told_at_end, (Records{"MAINPID=" + std::to_string(script_pid), "BARRIER=1"}));
  EXPECT_EQ(
      records_at_end_,
      (Records{"DEBUG:app:Kwargs not used: {'log_file_name': 'install.log'}", moving(), starting(),
               "DEBUG:app:Telling the service manager that the update script (pid " +
                   std::to_string(script_pid) + ") is the main process now"}));
}

TEST_F(LinuxInstall, ScriptIsExecutableWhateverTheMaskAndReplacesAnEarlierOne) {
  for (const mode_t mask : {mode_t{0077}, mode_t{0000}, mode_t{0777}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
    write_file(script_, "#!/bin/bash\necho an earlier script\n");
    fs::permissions(script_, fs::perms(0600), fs::perm_options::replace);
    {
      Umask umask(mask);
      linux_install(args(), false, end());
    }
    EXPECT_EQ(mode_of(script_), 0755u);
    EXPECT_EQ(read_file(script_), update_script_text(values_for(src_, dst_)));
  }
  EXPECT_EQ(ends_, 3);
}

TEST_F(LinuxInstall, PurgeKeepsExactlyTheExcludedFullPaths) {
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> exclude;
    std::set<std::string> left;  // besides the script
  };
  const Case cases[] = {
      {"no exclusion list", std::nullopt, {}},
      {"empty exclusion list", std::vector<std::string>{}, {}},
      {"full paths kept",
       std::vector<std::string>{(dst_ / "keep.txt").string(), (dst_ / "data").string() + "/"},
       {"data", "keep.txt"}},
      {"bare names keep nothing", std::vector<std::string>{"keep.txt", "data"}, {}},
      {"paths elsewhere keep nothing",
       std::vector<std::string>{(dir_.path() / "keep.txt").string()},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(dst_ / "data" / "deep");
    write_file(dst_ / "data" / "deep" / "file", "x");
    write_file(dst_ / "keep.txt", "kept");
    write_file(dst_ / "main", "old program");
    fs::remove(log_file_);
    logging::log_to_file(log_file_, logging::Level::kDebug);

    auto a = args();
    a.purge_dst_dir = true;
    a.exclude_from_purge = c.exclude;
    linux_install(a, false, end());

    std::set<std::string> left = c.left;
    left.insert("update_and_restart.sh");
    EXPECT_EQ(names_in(dst_), left);
    if (left.count("data")) {
      EXPECT_EQ(read_file(dst_ / "data" / "deep" / "file"), "x");
    }
    EXPECT_EQ(records_at_end_,
              (Records{"DEBUG:app:Kwargs not used: {'log_file_name': 'install.log'}",
                       "DEBUG:app:Purging content of " + dst_.string(), moving(), starting()}));
  }
  // The new version is never touched.
  EXPECT_EQ(read_file(src_ / "main"), "new program");
}

TEST_F(LinuxInstall, FailureToWriteTheScriptComesBackAsAnErrorBeforeTheEnd) {
  fs::remove_all(dst_);
  auto a = args();
  a.named_values.clear();
  EXPECT_THROW(linux_install(a, false, end()), fs::filesystem_error);
  EXPECT_EQ(ends_, 0);
  EXPECT_EQ(records(), (Records{"DEBUG:app:Kwargs not used: {}", moving()}));
}

// The real end of the process, then the real script: the installer's process
// exits with status 0 at once, and two seconds later the script copies the new
// version (blanks in both paths), makes "main" executable, runs it with the
// working directory of the old program and no descriptor beyond the standard
// streams, and cleans up after it.
using LinuxInstallDeathTest = LinuxInstall;

TEST_F(LinuxInstallDeathTest, EndsWithStatusZeroAndTheScriptStartsTheNewProgram) {
  const fs::path started = dir_.path() / "started.txt";
  // A descriptor that a careless start would hand on to the script.
  const int open_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(open_fd, 0);
  const std::string fd = std::to_string(open_fd);
  // The new program records how it was started; not executable until the
  // script makes it so.
  const std::string new_main =
      "#!/bin/bash\n"
      "if [ -e /proc/self/fd/" +
      fd +
      " ]; then fd=inherited; else fd=closed; fi\n"
      "echo \"$0|$#|$PWD|$fd\" > \"" +
      started.string() +
      "\"\n"
      "echo ready > \"$MORVANE_READY_FILE\"\n";
  write_file(src_ / "main", new_main);
  fs::permissions(src_ / "main", fs::perms(0644), fs::perm_options::replace);
  fs::permissions(dst_ / "main", fs::perms(0644), fs::perm_options::replace);
  fs::create_directories(src_ / "data");
  write_file(src_ / "data" / "new", "new data");
  write_file(src_ / ".hidden", "not copied");

  EXPECT_EXIT(linux_install(args()), testing::ExitedWithCode(0), "");
  ::close(open_fd);
  // Written before the end, whatever thread ends the process.
  EXPECT_EQ(records(), (Records{"DEBUG:app:Kwargs not used: {'log_file_name': 'install.log'}",
                                moving(), starting()}));
  // The end did not wait for the script, which is still sleeping.
  EXPECT_TRUE(fs::exists(script_));
  EXPECT_FALSE(fs::exists(started));

  ASSERT_TRUE(testsupport::wait_for([&] { return !fs::exists(script_); }, std::chrono::seconds(10)))
      << "the script did not finish";
  EXPECT_EQ(read_file(started),
            (dst_ / "main").string() + "|0|" + fs::current_path().string() + "|closed\n");
  EXPECT_EQ(read_file(dst_ / "main"), new_main);
  EXPECT_EQ(mode_of(dst_ / "main") & 0100, 0100u);
  EXPECT_EQ(read_file(dst_ / "data" / "new"), "new data");
  EXPECT_EQ(read_file(dst_ / "data" / "state"), "state");  // not carried by the new version
  EXPECT_EQ(read_file(dst_ / "keep.txt"), "kept");
  EXPECT_FALSE(fs::exists(dst_ / ".hidden"));
  // Once the new program is ready, the script removes its own staging tree
  // and the previous version it kept.
  EXPECT_FALSE(fs::exists(src_));
  EXPECT_FALSE(fs::exists(dst_ / "previous"));
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// The real script, run by bash in a temporary install directory with
// stand-in programs, stopped or failing at each point of an installation. At
// every point the install path holds a whole program; where the new one could
// not come up, the previous one is put back, started and the failure
// recorded.
TEST(UpdateScriptRun, EveryStopAndFailureLeavesAWholeProgramInPlace) {
  enum class Stop { kNone, kInWait, kInCopyOfMain, kWhileNewStarts };
  struct Case {
    const char* what;
    std::string new_main_body;  // after the line that notes it ran
    bool cp_fails_for_main = false;
    bool cp_hangs_for_main = false;
    Stop stop = Stop::kNone;
    const char* main_after;  // "old" or "new"
    const char* ran;         // what the programs noted, in order
    const char* reason;      // recorded; nullptr: no record
  };
  const std::string ready = "echo ready > \"$MORVANE_READY_FILE\"\n";
  const Case cases[] = {
      {"ready", ready, false, false, Stop::kNone, "new", "new\n", nullptr},
      {"stopped in the wait", ready, false, false, Stop::kInWait, "old", "", nullptr},
      {"stopped inside the copy of main", ready, false, true, Stop::kInCopyOfMain, "old", "",
       nullptr},
      {"copy of main fails", ready, true, false, Stop::kNone, "old", "old\n",
       "main could not be put in place in "},
      {"new program ends before it is ready", "exit 3\n", false, false, Stop::kNone, "old",
       "new\nold\n", "the new program ended before it was ready"},
      // Like the program, it takes SIGINT back, which bash hands on ignored.
      {"new program never ready",
       "exec python3 -c 'import signal, time; signal.signal(signal.SIGINT, "
       "signal.default_int_handler); time.sleep(30)'\n",
       false, false, Stop::kNone, "old", "new\nold\n",
       "the new program was not ready within 1 seconds"},
      {"stopped while the new program starts", "sleep 30\n", false, false, Stop::kWhileNewStarts,
       "new", "new\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const fs::path dst = dir.path() / "install dir";
    const fs::path src = dir.path() / "cache" / "installing-7.1-ab";
    const fs::path ran = dir.path() / "ran";
    const fs::path pids = dir.path() / "pids";
    const fs::path record = dir.path() / "cache" / "failed_update.json";
    const fs::path bin = dir.path() / "bin";
    const auto program = [&](const std::string& name, const std::string& body) {
      return "#!/bin/bash\necho " + name + " >> \"" + ran.string() + "\"\necho $$ >> \"" +
             pids.string() + "\"\n" + body;
    };
    const std::string old_main = program("old", "");
    const std::string new_main = program("new", c.new_main_body);
    fs::create_directories(dst);
    fs::create_directories(src);
    fs::create_directories(bin);
    write_file(dst / "main", old_main);
    fs::permissions(dst / "main", fs::perms(0755), fs::perm_options::replace);
    write_file(dst / "engine", "old engine");
    write_file(dst / release::kVersionFileName, "7.0\n");
    write_file(src / "main", new_main);
    write_file(src / "engine", "new engine");
    write_file(src / release::kVersionFileName, "7.1\n");
    const fs::path copying = dir.path() / "copying";
    std::string cp = "#!/bin/bash\nif [[ ${@: -1} == */.main.new ]]; then\n  :\n";
    if (c.cp_fails_for_main) cp += "  exit 1\n";
    if (c.cp_hangs_for_main) {
      cp += "  echo '#!/bin/bash' > \"${@: -1}\"; touch \"" + copying.string() +
            "\"; exec sleep 30\n";
    }
    cp += "fi\nexec /bin/cp \"$@\"\n";
    write_file(bin / "cp", cp);
    fs::permissions(bin / "cp", fs::perms(0755), fs::perm_options::replace);

    UpdateScriptValues values;
    values.src_dir = src;
    values.dst_dir = dst;
    values.version = "7.1";
    values.failure_record = record;
    values.ready_seconds = std::chrono::seconds(1);
    const fs::path script = dst / kUpdateScriptName;
    write_file(script, update_script_text(values));
    fs::permissions(script, fs::perms(0755), fs::perm_options::replace);

    testsupport::Child run(testsupport::Child::Options{{script.string()},
                                                       {"PATH=" + bin.string() + ":/usr/bin:/bin"},
                                                       dir.path(),
                                                       dir.path() / "out",
                                                       dir.path() / "err",
                                                       /*own_group=*/true,
                                                       {}});
    using namespace std::chrono_literals;
    switch (c.stop) {
      case Stop::kNone:
        EXPECT_EQ(run.wait(20s), 0) << read_file(dir.path() / "err");
        break;
      case Stop::kInWait:
        std::this_thread::sleep_for(500ms);
        break;
      case Stop::kInCopyOfMain:
        ASSERT_TRUE(testsupport::wait_for([&] { return fs::exists(copying); }, 10s));
        break;
      case Stop::kWhileNewStarts:
        ASSERT_TRUE(testsupport::wait_for(
            [&] { return fs::exists(ran) && read_file(ran) == "new\n"; }, 10s));
        break;
    }
    if (c.stop != Stop::kNone) {
      ::kill(-static_cast<pid_t>(run.pid()), SIGKILL);
      (void)run.wait(10s);
    }
    EXPECT_EQ(read_file(dst / "main"), std::string(c.main_after) == "new" ? new_main : old_main);
    EXPECT_EQ(mode_of(dst / "main") & 0111, 0111u);
    // Cut off inside the copy of main, the engine is new already: each file
    // is whole, the program last but for the version, which never names a
    // newer release than the program.
    EXPECT_EQ(read_file(dst / "engine"),
              std::string(c.main_after) == "new" || c.stop == Stop::kInCopyOfMain ? "new engine"
                                                                                  : "old engine");
    EXPECT_EQ(read_file(dst / release::kVersionFileName),
              std::string(c.main_after) == "new" ? "7.1\n" : "7.0\n");
    EXPECT_EQ(fs::exists(ran) ? read_file(ran) : "", c.ran);
    const std::optional<FailedUpdate> failed = read_failed_update(record);
    if (c.reason == nullptr) {
      EXPECT_FALSE(failed.has_value());
    } else {
      ASSERT_TRUE(failed.has_value());
      EXPECT_EQ(failed->version, "7.1");
      EXPECT_TRUE(failed->reason.starts_with(c.reason)) << failed->reason;
      EXPECT_FALSE(failed->reported);
      EXPECT_EQ(mode_of(record), 0644u);
      // The way back leaves nothing of the installation behind.
      EXPECT_FALSE(fs::exists(src));
      EXPECT_FALSE(fs::exists(dst / "previous"));
      EXPECT_FALSE(fs::exists(script));
    }
    if (fs::exists(pids)) {
      std::istringstream in(read_file(pids));
      for (long pid = 0; in >> pid;) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
}

}  // namespace
}  // namespace app
