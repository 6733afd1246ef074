// The Windows installer for real, under Wine: this binary starts itself as
// the installing program ("--install-child ..."), which writes the batch
// file into the temporary directory, starts it (in a new console from a
// worker thread, with the creation flags 0, or through the elevated start)
// and ends with status 0.
// The batch script then runs with the recording stand-in (recorder.cpp) as
// robocopy, first on the PATH, and as the new version's main.exe, so the test
// sees the copy's arguments, the new program's start and the log file. As
// the new program the stand-in reports itself ready, or, for the ways an
// installation fails, never does and keeps running, ends at once, or is
// never started because the copy fails; then the previous program, the
// stand-in too, must be the one program that runs. For those it also
// stands in for ping, the script's clock, which starts to run out the
// bound for readiness only once the new program is up.
//
// Wine cannot show two things: the elevation itself (its "runas" starts the
// file like any other) and the script's removal of itself (the line that
// does it on Windows leaves the file under Wine's cmd.exe).

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/update/install_outcome.h"
#include "app/update/install_windows.h"
#include "log/log.h"
#include "os/environment.h"
#include "os/files.h"
#include "os/temporary_file.h"
#include "proc/process.h"
#include "tests/support/support_files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::split_lines;
using testsupport::TempDir;
using Lines = std::vector<std::string>;

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path from_utf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// The installing program: --install-child SRC DST BIN RECORD LOG MODE.
int install_child(char** argv) {
  const fs::path bin = from_utf8(argv[4]);
  const std::wstring path =
      bin.wstring() + L";" + from_utf8(os::environment_variable("PATH").value_or("")).wstring();
  ::SetEnvironmentVariableW(L"PATH", path.c_str());
  ::SetEnvironmentVariableW(L"MORVANE_RECORD", from_utf8(argv[5]).wstring().c_str());
  logging::log_to_file(from_utf8(argv[6]), logging::Level::kDebug);
  app::InstallArgs args;
  args.src_dir = from_utf8(argv[2]);
  args.dst_dir = from_utf8(argv[3]);
  args.named_values = {{"log_file_name", "install.log"}};
  app::WindowsInstallOptions options = app::windows_install_options(args);
  const std::string mode = argv[7];
  if (mode == "flags-0") options.process_creation_flags = 0;
  if (mode == "admin") options.as_admin = true;
  // The failures: the programs take a lock as the program does, and the
  // script's clock waits for the new program.
  const fs::path dir = from_utf8(argv[5]).parent_path();
  const auto failing = [&](const wchar_t* variable, std::chrono::seconds ready_seconds) {
    ::SetEnvironmentVariableW(variable, L"1");
    ::SetEnvironmentVariableW(L"MORVANE_TEST_LOCK", (dir / "morvane.lock").c_str());
    ::SetEnvironmentVariableW(L"MORVANE_PING_GATE", (dir / "gate").c_str());
    options.ready_seconds = ready_seconds;
  };
  if (mode == "never-ready") failing(L"MORVANE_NEVER_READY", std::chrono::seconds(3));
  // Noticed at once: a bound that is never reached.
  if (mode == "ends-early") failing(L"MORVANE_ENDS_EARLY", std::chrono::seconds(60));
  if (mode == "copy-fails") failing(L"MORVANE_COPY_FAILS", std::chrono::seconds(60));
  auto install = [&] {
    try {
      app::windows_install(args, options);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "installation failed: %s\n", e.what());
      std::fflush(stderr);
      std::_Exit(3);
    }
  };
  // As in a scheduled search: the installer on a worker thread ends the
  // whole process while the main thread waits.
  if (mode == "new-console") {
    std::thread(install).join();
  } else {
    install();
  }
  return 4;  // not reached: the installer ends the process
}

std::set<fs::path> batch_files() {
  std::set<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(os::temporary_directory())) {
    const std::string name = utf8(entry.path().filename());
    if (name.rfind(app::kBatchFilePrefix, 0) == 0) files.insert(entry.path());
  }
  return files;
}

class WindowsInstallUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path recorder = os::executable_path().parent_path() / "morvane_test_recorder.exe";
    fs::create_directories(bin_);
    fs::create_directories(src_);
    fs::create_directories(dst_);
    fs::copy_file(recorder, bin_ / "robocopy.exe");
    fs::copy_file(recorder, src_ / "main.exe");
    // Bytes after the program's image, so that the new main.exe is told from
    // the old one by its size.
    std::ofstream(src_ / "main.exe", std::ios::app | std::ios::binary) << "new version";
    testsupport::write_file(src_ / "root.json", "new root");
    before_ = batch_files();
  }

  void TearDown() override {
    // Wine's cmd.exe leaves the script behind.
    for (const fs::path& file : batch_files()) {
      if (before_.count(file) == 0) os::remove_file_quietly(file);
    }
  }

  void reset() {
    testsupport::write_file(dst_ / "main.exe", "old program");
    testsupport::write_file(dst_ / "root.json", "old root");
    fs::remove(dst_ / "install.log");
    fs::remove(dst_ / app::kFailedUpdateRecordName);
    fs::remove(src_ / ".ready");
    fs::remove(src_ / ".pid");
    fs::remove(gate_);
    fs::remove(record_);
    fs::remove(log_);
  }

  // The names in the install directory once the script has ended: "previous"
  // and the staging directory are removed last.
  std::set<std::string> names_when_done() const {
    std::set<std::string> names;
    testsupport::wait_for(
        [&] {
          names = testsupport::names_in(dst_);
          return std::none_of(names.begin(), names.end(), [](const std::string& name) {
            return name == "previous" || name.starts_with(".staging-");
          });
        },
        std::chrono::seconds(30));
    return names;
  }

  // The lines that the copy into the staging directory recorded: the
  // directory's name is random.
  void expect_copy_into_staging(const std::string& line) const {
    const std::string cwd = utf8(fs::current_path());
    const std::string start =
        "robocopy.exe|" + cwd + "|" + utf8(src_) + "|" + utf8(dst_) + "\\.staging-";
    EXPECT_TRUE(line.starts_with(start)) << line;
    EXPECT_TRUE(line.ends_with("|/E|/IS|/IT|/R:10|/W:1|/NP")) << line;
  }

  int run_installer(const std::string& mode) {
    proc::Options options;
    options.argv = {utf8(os::executable_path()),
                    "--install-child",
                    utf8(src_),
                    utf8(dst_),
                    utf8(bin_),
                    utf8(record_),
                    utf8(log_),
                    mode};
    return proc::Process::spawn(options).wait();
  }

  Lines recorded() const { return fs::exists(record_) ? split_lines(read_file(record_)) : Lines{}; }

  TempDir dir_;
  const fs::path bin_ = dir_.path() / "stand-ins";
  const fs::path src_ = dir_.path() / "update cache" / "extracted" / "7.1";
  const fs::path dst_ = dir_.path() / "Program Files (x86)" / "Morvane";
  const fs::path record_ = dir_.path() / "record.txt";
  const fs::path log_ = dir_.path() / "installer.log";
  // The script's clock waits for this file in the failure cases (recorder.cpp).
  const fs::path gate_ = dir_.path() / "gate";
  std::set<fs::path> before_;
};

TEST_F(WindowsInstallUnderWine, TheBatchFileCopiesWithRobocopyAndStartsTheNewProgram) {
  const std::string cwd = utf8(fs::current_path());
  for (const std::string mode : {"new-console", "flags-0", "admin"}) {
    SCOPED_TRACE(mode);
    reset();
    ASSERT_EQ(run_installer(mode), 0);

    // The records of the installing program, up to its end.
    const Lines log = split_lines(read_file(log_));
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log.front(),
              "INFO:app:logging install script output to " + utf8(dst_) + "\\install.log");
    EXPECT_EQ(log.back(), "DEBUG:app:exiting");
    std::string created;
    for (const std::string& line : log) {
      const std::string prefix = "DEBUG:app:temporary batch script created: ";
      if (line.rfind(prefix, 0) == 0) created = line.substr(prefix.size());
    }
    ASSERT_FALSE(created.empty());
    const fs::path script = from_utf8(created);
    EXPECT_EQ(script.parent_path(), (os::temporary_directory() / "x").parent_path());

    ASSERT_TRUE(
        testsupport::wait_for([&] { return recorded().size() >= 2; }, std::chrono::seconds(60)))
        << "recorded: " << testing::PrintToString(recorded());
    const Lines calls = recorded();
    ASSERT_EQ(calls.size(), 2u) << testing::PrintToString(calls);
    expect_copy_into_staging(calls[0]);
    EXPECT_EQ(calls[1], "main.exe|" + cwd + "|told ready");
    // Once the new program is ready, the old files in "previous", the staging
    // directory and the readiness file are gone.
    EXPECT_EQ(names_when_done(), (std::set<std::string>{"install.log", "main.exe", "root.json"}));
    EXPECT_FALSE(fs::exists(src_ / ".ready"));
    EXPECT_FALSE(fs::exists(src_ / ".pid"));
    EXPECT_EQ(read_file(dst_ / "root.json"), "new root");
    EXPECT_EQ(fs::file_size(dst_ / "main.exe"), fs::file_size(src_ / "main.exe"));
    // The wait, the copy and the readiness went to the log file.
    ASSERT_TRUE(testsupport::wait_for([&] { return fs::exists(dst_ / "install.log"); },
                                      std::chrono::seconds(10)));
    const std::string install_log = read_file(dst_ / "install.log");
    const std::size_t waited = install_log.find("Waiting for the old program to end");
    EXPECT_NE(waited, std::string::npos) << install_log;
    const std::size_t copied =
        install_log.find("Copying \"" + utf8(src_) + "\" to \"" + utf8(dst_) + "\\.staging-");
    EXPECT_NE(copied, std::string::npos) << install_log;
    EXPECT_LT(waited, copied) << install_log;
    const std::size_t ready = install_log.find("The new program is ready");
    EXPECT_NE(ready, std::string::npos) << install_log;
    EXPECT_LT(copied, ready) << install_log;
    EXPECT_EQ(install_log.find("robocopy could not copy everything"), std::string::npos);
    EXPECT_EQ(install_log.find("failed"), std::string::npos) << install_log;
  }
}

// Whether a process holds the file: nobody may open it to delete it.
bool held(const fs::path& path) {
  const HANDLE file =
      ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
  ::CloseHandle(file);
  return false;
}

// The process that holds the process-ID file `pid_file` and has the ID `id`,
// opened while it runs: the file is held after the process was opened, so
// the ID was still its own. Ended when the object goes, should it still run.
class NewProgram {
 public:
  NewProgram(unsigned long id, const fs::path& pid_file)
      : handle_(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id)) {
    if (handle_ != nullptr && !held(pid_file)) {
      ::CloseHandle(handle_);
      handle_ = nullptr;
    }
  }
  ~NewProgram() {
    if (running()) ::TerminateProcess(handle_, 9);
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  NewProgram(const NewProgram&) = delete;
  NewProgram& operator=(const NewProgram&) = delete;
  [[nodiscard]] bool opened() const { return handle_ != nullptr; }
  [[nodiscard]] bool running() const {
    return handle_ != nullptr && ::WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT;
  }
  // Waits for its end, up to ten seconds.
  [[nodiscard]] bool ends() const {
    return handle_ != nullptr && ::WaitForSingleObject(handle_, 10000) == WAIT_OBJECT_0;
  }

 private:
  HANDLE handle_;
};

// Each way an installation fails leaves the previous program as the one that
// runs: it takes the base directory's lock, which a new program still
// running would hold. A new program that is never ready and keeps running is
// ended by the script once the bound has passed, and gone before the
// previous one starts; one that ends before it is ready is noticed at once;
// a copy that fails never starts the new program. The old files are back in
// place each time, and the failure is recorded for the update search.
TEST_F(WindowsInstallUnderWine, EveryFailureLeavesThePreviousProgramAsTheOneThatRuns) {
  const fs::path recorder = os::executable_path().parent_path() / "morvane_test_recorder.exe";
  fs::copy_file(recorder, bin_ / "ping.exe");
  const std::string cwd = utf8(fs::current_path());
  const std::string previous = "main.exe|" + cwd + "|took the lock";
  struct Case {
    const char* mode;
    std::string new_program;  // its line, up to its process ID; empty: not started
    std::string reason;
  };
  const Case cases[] = {
      {"never-ready", "main.exe|" + cwd + "|not ready|took the lock|process ",
       "the new program was not ready within 3 seconds"},
      {"ends-early", "main.exe|" + cwd + "|ends early|took the lock",
       "the new program ended before it was ready"},
      {"copy-fails", "", "the new version could not be copied into the install directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    reset();
    fs::copy_file(recorder, dst_ / "main.exe", fs::copy_options::overwrite_existing);
    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(run_installer(c.mode), 0);

    // The new program, if it is started, then the previous one, which finds
    // the lock free. The script's clock runs once the new program has been
    // seen (and, never ready, opened while it runs).
    std::optional<NewProgram> never_ready;
    std::string never_ready_id;
    const std::size_t count = c.new_program.empty() ? 2 : 3;
    ASSERT_TRUE(testsupport::wait_for(
        [&] {
          const Lines calls = recorded();
          if (calls.size() >= 2 && !c.new_program.empty() && !fs::exists(gate_)) {
            if (c.new_program.ends_with("|process ") && calls[1].starts_with(c.new_program)) {
              never_ready_id = calls[1].substr(c.new_program.size());
              never_ready.emplace(std::stoul(never_ready_id), src_ / ".pid");
            }
            testsupport::write_file(gate_, "up\n");
          }
          return calls.size() >= count;
        },
        std::chrono::seconds(90)))
        << "recorded: " << testing::PrintToString(recorded());
    const Lines calls = recorded();
    ASSERT_EQ(calls.size(), count) << testing::PrintToString(calls);
    expect_copy_into_staging(calls[0]);
    if (never_ready) {
      EXPECT_TRUE(never_ready->opened()) << calls[1];
      EXPECT_TRUE(never_ready->ends());
    } else if (!c.new_program.empty()) {
      EXPECT_EQ(calls[1], c.new_program);
    }
    EXPECT_EQ(calls.back(), previous);

    const fs::path record = dst_ / app::kFailedUpdateRecordName;
    ASSERT_TRUE(
        testsupport::wait_for([&] { return fs::exists(record); }, std::chrono::seconds(30)));
    const std::optional<app::FailedUpdate> failed = app::read_failed_update(record);
    ASSERT_TRUE(failed.has_value()) << read_file(record);
    EXPECT_EQ(failed->version, "7.1");
    EXPECT_EQ(failed->reason, c.reason);
    EXPECT_FALSE(failed->reported);
    EXPECT_LE(failed->failed_at, std::chrono::system_clock::now());
    EXPECT_GE(failed->failed_at, std::chrono::time_point_cast<std::chrono::seconds>(before));

    EXPECT_EQ(names_when_done(),
              (std::set<std::string>{"install.log", "main.exe", "root.json",
                                     std::string(app::kFailedUpdateRecordName)}));
    EXPECT_EQ(fs::file_size(dst_ / "main.exe"), fs::file_size(recorder));
    EXPECT_EQ(read_file(dst_ / "root.json"), "old root");
    EXPECT_FALSE(fs::exists(src_ / ".pid"));
    ASSERT_TRUE(testsupport::wait_for(
        [&] {
          return read_file(dst_ / "install.log").find("Update to 7.1 failed: ") !=
                 std::string::npos;
        },
        std::chrono::seconds(10)));
    const std::string install_log = read_file(dst_ / "install.log");
    EXPECT_NE(install_log.find("Update to 7.1 failed: " + c.reason), std::string::npos)
        << install_log;
    EXPECT_EQ(install_log.find("The new program is ready"), std::string::npos) << install_log;
    const std::size_t ending = install_log.find("Ending the new program");
    if (never_ready) {
      // Ended by the ID it gave, waited for, and only then put back.
      EXPECT_NE(install_log.find("Ending the new program, process " + never_ready_id + "\r\n"),
                std::string::npos)
          << install_log;
      const std::size_t ended = install_log.find("The new program has ended");
      EXPECT_NE(ended, std::string::npos) << install_log;
      EXPECT_LT(ending, ended) << install_log;
      EXPECT_LT(ended, install_log.find("Update to 7.1 failed: ")) << install_log;
    } else {
      EXPECT_EQ(ending, std::string::npos) << install_log;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 8 && std::string(argv[1]) == "--install-child") return install_child(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
