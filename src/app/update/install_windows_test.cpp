#include "app/update/install_windows.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/update/windows_script.h"
#include "log/log.h"
#include "tests/support/support_files.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::split_lines;
using Lines = std::vector<std::string>;

const std::string kSrc = "C:\\ProgramData\\Morvane\\update_cache\\extracted\\7.1";
const std::string kDst = "C:\\Program Files\\Morvane";
const std::string kCreated = "C:\\Users\\RUNNER~1\\AppData\\Local\\Temp\\morvane_install_x1.bat";
const std::string kResolved = "C:\\Users\\runner one\\AppData\\Local\\Temp\\morvane_install_x1.bat";
// The time the installation names in its failure record.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1798968000)};

// The script the update search's installation writes for kSrc and kDst: the
// batch template filled by the pure filling function with the paths, the
// overwrite options, the log lines for install.log in the install directory
// and the line that removes the script. What the script then does is shown
// by running it (tests/install_windows, under Wine's cmd.exe) and, line by
// line, by WindowsInstall.TheFilledScriptStagesMovesIntoPlaceWaitsForReadinessOrPutsBack.
const std::string kScript = fill_template(
    kBatchTemplate,
    {{"src_dir", kSrc},
     {"dst_dir", kDst},
     {"robocopy_options", option_text(robocopy_overwrite_options())},
     {"log_lines",
      fill_template(kLogLinesTemplate, {{"log_file_path", kDst + "\\install.log"}}, "log lines")},
     {"delete_self", std::string(kDeleteSelfLine)},
     {"failure_record", kDst + "\\failed_update.json"},
     {"version", "7.1"},
     {"failed_at", "1798968000"},
     {"ready_seconds", "300"}},
    "the batch script template");

// The script text as the log shows it: each line after the record's own,
// indented.
Lines as_detail_lines(const std::string& text) {
  Lines lines;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t end = text.find('\n', from);
    lines.push_back("  " + text.substr(from, end - from));
    from = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// The installer with a system of stand-ins that record each call; the log in
// a file.
class WindowsInstall : public ::testing::Test {
 protected:
  void SetUp() override { logging::log_to_file(log_file_, logging::Level::kDebug); }
  void TearDown() override { logging::log_to_stderr(logging::Level::kDebug); }

  // The options of the update search's installation, at kNow.
  static WindowsInstallOptions options() {
    WindowsInstallOptions o = windows_install_options(args());
    o.now = kNow;
    return o;
  }

  static InstallArgs args() {
    InstallArgs a;
    a.src_dir = kSrc;
    a.dst_dir = kDst;
    a.named_values = {{"log_file_name", "install.log"}, {"channel", "final"}};
    return a;
  }

  WindowsInstallSystem system() {
    return {.write_batch_file =
                [this](std::string_view prefix, std::string_view suffix, std::string_view text) {
                  calls_.push_back("write " + std::string(prefix) + " " + std::string(suffix));
                  written_ = text;
                  return fs::path(kCreated);
                },
            .resolve =
                [this](const fs::path& path) {
                  calls_.push_back("resolve " + path.string());
                  return fs::path(kResolved);
                },
            .check_writable = {},
            .run_as_admin =
                [this](const fs::path& path) { calls_.push_back("admin " + path.string()); },
            .start =
                [this](const fs::path& path, std::uint32_t flags) {
                  calls_.push_back("start " + path.string() + " " + std::to_string(flags));
                },
            .end_process =
                [this] {
                  calls_.push_back("end");
                  records_at_end_ = records();
                }};
  }

  Lines records() const { return split_lines(read_file(log_file_)); }

  // An empty log file again. The file is let go first: Windows removes no
  // file that is still open.
  void restart_log() {
    logging::log_to_stderr(logging::Level::kDebug);
    fs::remove(log_file_);
    logging::log_to_file(log_file_, logging::Level::kDebug);
  }

  // The records up to the start, for the script text `text`.
  static Lines records_before_start(const std::string& text, bool logged) {
    Lines lines;
    if (logged) {
      lines.push_back("INFO:app:logging install script output to " + kDst + "\\install.log");
    }
    lines.push_back("DEBUG:app:writing windows batch script:");
    for (const std::string& line : as_detail_lines(text)) lines.push_back(line);
    lines.push_back("DEBUG:app:temporary batch script created: " + kCreated);
    lines.push_back("DEBUG:app:starting script in new console: " + kResolved);
    return lines;
  }

  testsupport::TempDir dir_;
  const fs::path log_file_ = dir_.path() / "test.log";
  Lines calls_;
  std::string written_;
  Lines records_at_end_;
};

TEST_F(WindowsInstall, WritesTheBatchFileStartsItInANewConsoleAndEndsTheProcess) {
  windows_install(args(), options(), system());

  EXPECT_EQ(written_, kScript);
  EXPECT_EQ(calls_, (Lines{"write morvane_install_ .bat", "resolve " + kCreated,
                           "start " + kResolved + " 16", "end"}));
  Lines expected = records_before_start(kScript, true);
  expected.push_back("DEBUG:app:exiting");
  EXPECT_EQ(records_at_end_, expected);
}

// What the written script does, in its order: its output goes to install.log
// in the install directory; it waits for the old program to end, copies the
// new version with the overwrite options into a staging directory of a
// random name in the install directory, stops when robocopy fails, moves
// each entry into place (directories, then files, main.exe last), each old
// entry into "previous" first, every step checked; it starts the new main.exe
// with the readiness file and the process-ID file named, waits for the
// readiness file within the bound while it watches the process-ID file for
// the program's end, and then removes "previous", the staging directory and
// both files, or, after ending a new program that still runs and waiting
// for its end, puts the previous entries back, writes the failure record and
// starts the previous main.exe; it removes itself last.
TEST_F(WindowsInstall, TheFilledScriptStagesMovesIntoPlaceWaitsForReadinessOrPutsBack) {
  windows_install(args(), options(), system());
  const Lines lines = split_lines(written_);
  const auto at = [&](const std::string& line, std::ptrdiff_t from = 0) {
    const auto found = std::find(lines.begin() + from, lines.end(), line);
    EXPECT_NE(found, lines.end()) << "no line: " << line << "\n" << written_;
    return found - lines.begin();
  };
  const std::string main_exe = "\"" + kDst + "\\main.exe\"";
  EXPECT_EQ(lines.front(), "@echo off");
  // Neither file of the installation that started this program's
  // predecessor is handed on to the programs this script starts.
  const auto local = at("setlocal EnableExtensions DisableDelayedExpansion");
  EXPECT_EQ(lines[local + 1], "set \"MORVANE_READY_FILE=\"");
  EXPECT_EQ(lines[local + 2], "set \"MORVANE_PID_FILE=\"");
  const auto log_set = at("set \"log_file=" + kDst + "\\install.log\"");
  const auto staging = at("set \"staging=" + kDst + "\\.staging-%RANDOM%%RANDOM%\"");
  const auto ready = at("set \"ready=" + kSrc + "\\.ready\"");
  EXPECT_EQ(lines[ready + 1], "set \"pid_file=" + kSrc + "\\.pid\"");
  const auto install_call = at("call :logged install");
  const auto start_echo = at("echo Starting " + main_exe);
  const auto ready_set = at("set \"MORVANE_READY_FILE=%ready%\"");
  const auto pid_set = at("set \"MORVANE_PID_FILE=%pid_file%\"");
  const auto start = at("start \"\" " + main_exe);
  const auto ready_unset = at("set \"MORVANE_READY_FILE=\"", start);
  const auto wait_call = at("call :logged wait_until_ready");
  const auto clean_call = at("call :logged clean_up");
  const auto start_previous = at(":start_previous");
  const auto put_back_call = at("call :logged put_back");
  const auto second_start = at("start \"\" " + main_exe, start_previous);
  const auto delete_self = at(std::string(kDeleteSelfLine));
  const auto logged = at(":logged");
  const auto logged_call = at("    call :%1 >> \"%log_file%\" 2>&1");
  const auto install = at(":install");
  const auto wait = at("echo Waiting for the old program to end");
  const auto ping = at("ping -n 3 127.0.0.1 > nul");
  const auto stale = at("if exist \"%previous%\" rmdir /s /q \"%previous%\"");
  const auto copy = at("robocopy \"" + kSrc + "\" \"%staging%\" /E /IS /IT /R:10 /W:1 /NP");
  const auto copy_failed =
      at("if errorlevel 8 echo robocopy could not copy everything: exit code %errorlevel%");
  const auto entered = at("pushd \"%staging%\"");
  const auto dirs = at("for /d %%N in (*) do if not defined failed call :put \"%%N\"");
  const auto files =
      at("for %%N in (*) do if /i not \"%%N\" == \"main.exe\" if not defined failed call :put "
         "\"%%N\"");
  const auto program = at("if not defined failed call :put \"main.exe\"");
  const auto put = at(":put");
  const auto keep_old = at("move /Y \"" + kDst + "\\%~1\" \"%previous%\\%~1\"", put);
  const auto put_new = at("move /Y \"%staging%\\%~1\" \"" + kDst + "\\%~1\"", put);
  const auto wait_ready = at(":wait_until_ready");
  const auto ready_test = at("if exist \"%ready%\" goto is_ready");
  const auto bound = at("if %waited% geq 300 goto not_ready");
  const auto ended_early = at(":ended_early", wait_ready);
  const auto not_ready =
      at("set \"failed=the new program was not ready within 300 seconds\"", wait_ready);
  const auto ended = at(":new_program_ended");
  const auto end_new = at(":end_new_program");
  const auto kill = at("taskkill /F /PID %pid_number%");
  const auto clean_up = at(":clean_up");
  const auto put_back = at(":put_back");
  const auto record = at("> \"" + kDst +
                         "\\failed_update.json.tmp\" echo {\"version\": \"7.1\", \"failed_at\": "
                         "1798968000, \"reason\": \"%failed%\", \"reported\": false}");
  const auto record_moved =
      at("move /Y \"" + kDst + "\\failed_update.json.tmp\" \"" + kDst + "\\failed_update.json\"");
  const auto put_back_one = at(":put_back_one");

  EXPECT_LT(log_set, staging);
  EXPECT_LT(staging, install_call);
  EXPECT_LT(ready, install_call);
  EXPECT_EQ(lines[install_call + 1], "if defined failed goto start_previous");
  EXPECT_LT(install_call, start_echo);
  // Files left by an earlier attempt would pass for this program's.
  EXPECT_EQ(lines[start_echo - 2], "del /f /q \"%ready%\" 2> nul");
  EXPECT_EQ(lines[start_echo - 1], "del /f /q \"%pid_file%\" 2> nul");
  EXPECT_EQ(ready_set, start_echo + 1);
  EXPECT_EQ(pid_set, ready_set + 1);
  EXPECT_EQ(start, pid_set + 1);
  EXPECT_EQ(ready_unset, start + 1);
  EXPECT_EQ(lines[ready_unset + 1], "set \"MORVANE_PID_FILE=\"");
  EXPECT_EQ(wait_call, ready_unset + 2);
  EXPECT_EQ(lines[wait_call + 1], "if defined failed goto start_previous");
  EXPECT_EQ(clean_call, wait_call + 2);
  EXPECT_EQ(lines[clean_call + 1], "goto end");
  EXPECT_EQ(put_back_call, start_previous + 1);
  EXPECT_EQ(second_start, put_back_call + 2);
  EXPECT_EQ(lines[second_start + 1], ":end");
  EXPECT_EQ(delete_self, second_start + 2);
  EXPECT_EQ(lines[delete_self + 1], "exit /b 0");
  EXPECT_LT(delete_self, logged);
  EXPECT_LT(logged, logged_call);
  EXPECT_LT(logged_call, install);
  EXPECT_LT(install, wait);
  EXPECT_LT(wait, ping);
  EXPECT_LT(ping, stale);
  EXPECT_EQ(lines[stale + 1], "mkdir \"%previous%\"");
  EXPECT_EQ(lines[stale + 2], "if not exist \"%previous%\\\" goto previous_failed");
  EXPECT_LT(stale, copy);
  EXPECT_EQ(copy_failed, copy + 1);
  EXPECT_EQ(lines[copy_failed + 1], "if errorlevel 8 goto copy_failed");
  EXPECT_EQ(lines[copy_failed + 2], "if not exist \"%staging%\\main.exe\" goto copy_failed");
  EXPECT_EQ(entered, copy_failed + 3);
  EXPECT_EQ(dirs, entered + 1);
  EXPECT_EQ(files, dirs + 1);
  EXPECT_EQ(lines[files + 1], "popd");
  EXPECT_EQ(program, files + 2);
  EXPECT_EQ(lines[program + 1], "exit /b 0");
  EXPECT_LT(program, put);
  // The old entry into "previous", then the new one into place, each move
  // checked by what it left: the name gone from where it was, there where
  // it went.
  EXPECT_LT(keep_old, put_new);
  EXPECT_EQ(lines[keep_old + 1], "if exist \"" + kDst + "\\%~1\" goto put_failed");
  EXPECT_EQ(lines[keep_old + 2], "if not exist \"%previous%\\%~1\" goto put_failed");
  EXPECT_EQ(lines[put_new + 1], "if exist \"%staging%\\%~1\" goto put_failed");
  EXPECT_EQ(lines[put_new + 2], "if not exist \"" + kDst + "\\%~1\" goto put_failed");
  EXPECT_LT(put, wait_ready);
  EXPECT_LT(wait_ready, ready_test);
  // Each second: ready, or ended (and then ready after all when, between
  // the two looks, it wrote the readiness file and let the process-ID file
  // go), or still running.
  EXPECT_EQ(lines[ready_test + 1], "call :new_program_ended");
  EXPECT_EQ(lines[ready_test + 2], "if defined ended goto ended_early");
  EXPECT_EQ(bound, ready_test + 3);
  EXPECT_EQ(lines[bound + 1], "ping -n 2 127.0.0.1 > nul");
  EXPECT_LT(bound, ended_early);
  EXPECT_EQ(lines[ended_early + 1], "if exist \"%ready%\" goto is_ready");
  EXPECT_EQ(lines[ended_early + 2], "set \"failed=the new program ended before it was ready\"");
  EXPECT_LT(ended_early, not_ready);
  EXPECT_EQ(lines[not_ready + 1], "call :end_new_program");
  // The program has ended when its process-ID file, which nobody can remove
  // while it runs, could be removed.
  EXPECT_LT(not_ready, ended);
  EXPECT_EQ(Lines(lines.begin() + ended + 1, lines.begin() + ended + 6),
            (Lines{"set \"ended=\"", "if not exist \"%pid_file%\" exit /b 0",
                   "del /f /q \"%pid_file%\" 2> nul",
                   "if not exist \"%pid_file%\" set \"ended=yes\"", "exit /b 0"}));
  // Ended by the ID it wrote, as a number, only while it still holds the
  // file; then waited for, up to 30 seconds.
  EXPECT_LT(ended, end_new);
  EXPECT_EQ(
      Lines(lines.begin() + end_new + 1, lines.begin() + kill + 1),
      (Lines{"if not exist \"%pid_file%\" goto pid_unknown", "set \"pid=\"",
             "set /p pid=< \"%pid_file%\"", "set /a pid_number=0",
             "set /a \"pid_number=pid\" 2> nul", "call :new_program_ended",
             "if defined ended goto new_program_gone", "if %pid_number% leq 0 goto pid_unknown",
             "echo Ending the new program, process %pid_number%",
             "taskkill /F /PID %pid_number%"}));
  EXPECT_EQ(
      Lines(lines.begin() + kill + 1, lines.begin() + kill + 9),
      (Lines{"set /a waited=0", ":end_new_program_again", "call :new_program_ended",
             "if defined ended goto new_program_gone", "if %waited% geq 30 goto new_program_stays",
             "ping -n 2 127.0.0.1 > nul", "set /a waited+=1", "goto end_new_program_again"}));
  at("set \"failed=%failed%; it could not be ended, process %pid_number%\"", kill);
  EXPECT_LT(end_new, clean_up);
  EXPECT_EQ(lines[clean_up + 1], "del /f /q \"%ready%\"");
  EXPECT_EQ(lines[clean_up + 2], "del /f /q \"%pid_file%\" 2> nul");
  EXPECT_EQ(lines[clean_up + 3], "if exist \"%pid_file%\" ping -n 2 127.0.0.1 > nul");
  EXPECT_EQ(lines[clean_up + 4], "del /f /q \"%pid_file%\" 2> nul");
  EXPECT_EQ(lines[clean_up + 5], "rmdir /s /q \"%previous%\"");
  EXPECT_EQ(lines[clean_up + 6], "rmdir /s /q \"%staging%\"");
  EXPECT_LT(clean_up, put_back);
  EXPECT_LT(put_back, record);
  EXPECT_EQ(lines[record - 1], "del /f /q \"%pid_file%\" 2> nul");
  EXPECT_EQ(record_moved, record + 1);
  EXPECT_LT(record_moved, put_back_one);
  EXPECT_EQ(lines.back(), "exit /b 0");
}

TEST_F(WindowsInstall, StartsElevatedOrWithTheFlagsGiven) {
  struct Case {
    const char* what;
    bool as_admin;
    std::optional<std::uint32_t> flags;
    std::string call;
    Lines records;  // between "starting script..." and "exiting"
  };
  const Case cases[] = {
      {"elevated, the flags play no part",
       true,
       0x208,
       "admin " + kResolved,
       {"DEBUG:app:as admin"}},
      {"elevated without flags", true, std::nullopt, "admin " + kResolved, {"DEBUG:app:as admin"}},
      {"flags 0 are used",
       false,
       0,
       "start " + kResolved + " 0",
       {"DEBUG:app:using custom process creation flags"}},
      {"other flags are used as they are",
       false,
       0x208,
       "start " + kResolved + " 520",
       {"DEBUG:app:using custom process creation flags"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart_log();
    calls_.clear();
    WindowsInstallOptions options = this->options();
    options.as_admin = c.as_admin;
    options.process_creation_flags = c.flags;
    windows_install(args(), options, system());

    EXPECT_EQ(written_, kScript);
    EXPECT_EQ(calls_, (Lines{"write morvane_install_ .bat", "resolve " + kCreated, c.call, "end"}));
    Lines expected = records_before_start(kScript, true);
    expected.insert(expected.end(), c.records.begin(), c.records.end());
    expected.push_back("DEBUG:app:exiting");
    EXPECT_EQ(records_at_end_, expected);
  }
}

TEST_F(WindowsInstall, LogLinesOnlyForALogFileName) {
  struct Case {
    const char* what;
    std::optional<std::string> name;
    std::string log_line;  // the line in place of {log_lines}
    std::string info;      // the info record, if any
  };
  const std::string info = "INFO:app:logging install script output to ";
  const Case cases[] = {
      {"absent", std::nullopt, "", ""},
      {"empty", "", "", ""},
      {"relative", "logs/install.log",
       "set \"log_file=C:\\Program Files\\Morvane\\logs\\install.log\"",
       info + "C:\\Program Files\\Morvane\\logs\\install.log"},
      {"absolute", "D:\\logs\\install.log", "set \"log_file=D:\\logs\\install.log\"",
       info + "D:\\logs\\install.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart_log();
    WindowsInstallOptions options;
    options.log_file_name = c.name;
    windows_install(args(), options, system());

    const std::string line_before = "set \"log_file=\"\n";
    const std::size_t at = written_.find(line_before);
    ASSERT_NE(at, std::string::npos);
    const std::size_t from = at + line_before.size();
    EXPECT_EQ(written_.substr(from, written_.find('\n', from) - from), c.log_line);
    ASSERT_FALSE(records_at_end_.empty());
    if (c.info.empty()) {
      EXPECT_EQ(records_at_end_.front(), "DEBUG:app:writing windows batch script:");
    } else {
      EXPECT_EQ(records_at_end_.front(), c.info);
    }
  }
}

TEST_F(WindowsInstall, ExtraValuesFillTheirPlaceholdersAndNamedValuesBeyondTheLogAreIgnored) {
  EXPECT_EQ(windows_install_options(args()).log_file_name, "install.log");
  EXPECT_EQ(windows_install_options(InstallArgs{}).log_file_name, std::nullopt);

  WindowsInstallOptions options;
  options.batch_template =
      "robocopy \"{src_dir}\" \"{dst_dir}\" {robocopy_options} {{x}}\n"
      "{log_lines}|{delete_self}|{title}\n";
  options.batch_template_extra_kwargs = {{"title", "Morvane 7.1"}, {"unused", "x"}};
  options.robocopy_options_override = std::vector<std::string>{};
  windows_install(args(), options, system());
  EXPECT_EQ(written_, "robocopy \"" + kSrc + "\" \"" + kDst +
                          "\"  {x}\n|(goto) 2>nul & del \"%~f0\"|Morvane 7.1\n");
}

// Every failure before the batch file is written leaves nothing on disk (no
// write call) and no process started or ended.
TEST_F(WindowsInstall, FailuresBeforeWritingWriteNothing) {
  struct Case {
    const char* what;
    InstallArgs args;
    WindowsInstallOptions options;
    bool template_error;
  };
  InstallArgs unsafe_dst = args();
  unsafe_dst.dst_dir = "C:\\Programs\\100%";
  InstallArgs unsafe_src = args();
  unsafe_src.src_dir = "C:\\Temp\\Tom & Jerry";
  InstallArgs unsafe_kept = args();
  unsafe_kept.purge_dst_dir = true;
  unsafe_kept.exclude_from_purge = std::vector<std::string>{"C:\\x & calc.exe"};
  WindowsInstallOptions defaults;
  WindowsInstallOptions missing;
  missing.batch_template = "{src_dir} {title}";
  WindowsInstallOptions stray;
  stray.batch_template = "set x={src_dir";
  WindowsInstallOptions repeated;
  repeated.batch_template_extra_kwargs = {{"dst_dir", "D:\\elsewhere"}};
  WindowsInstallOptions unsafe_log;
  unsafe_log.log_file_name = "install%DATE%.log";
  InstallArgs unsafe_version = args();
  unsafe_version.version = "7.1\", \"x";
  InstallArgs unsafe_record = args();
  unsafe_record.failure_record = "C:\\ProgramData\\100%\\failed_update.json";
  WindowsInstallOptions unsafe_override;
  unsafe_override.robocopy_options_override = std::vector<std::string>{"/E", "| del C:\\x"};
  const Case cases[] = {
      {"placeholder without a value", args(), missing, true},
      {"single brace", args(), stray, true},
      {"extra value repeats a fixed name", args(), repeated, true},
      {"unsafe install directory", unsafe_dst, defaults, false},
      {"unsafe new version directory", unsafe_src, defaults, false},
      {"unsafe path kept from purging", unsafe_kept, defaults, false},
      {"unsafe log file name", args(), unsafe_log, false},
      {"unsafe override", args(), unsafe_override, false},
      {"version that the record cannot name as it is", unsafe_version, defaults, false},
      {"unsafe failure record", unsafe_record, defaults, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart_log();
    calls_.clear();
    if (c.template_error) {
      EXPECT_THROW(windows_install(c.args, c.options, system()), TemplateError);
    } else {
      try {
        windows_install(c.args, c.options, system());
        ADD_FAILURE() << "installed";
      } catch (const TemplateError&) {
        ADD_FAILURE() << "a template error";
      } catch (const InstallError&) {
      }
    }
    EXPECT_EQ(calls_, Lines{});
    for (const std::string& record : records()) {
      EXPECT_EQ(record.find("DEBUG:app:writing windows batch script"), std::string::npos);
    }
  }
}

TEST_F(WindowsInstall, AFailedStartPassesOnWithoutEnding) {
  WindowsInstallSystem failing = system();
  failing.start = [this](const fs::path&, std::uint32_t) {
    calls_.push_back("start");
    throw std::runtime_error("cannot start");
  };
  EXPECT_THROW(windows_install(args(), options(), failing), std::runtime_error);
  EXPECT_EQ(calls_, (Lines{"write morvane_install_ .bat", "resolve " + kCreated, "start"}));
  EXPECT_EQ(records(), records_before_start(kScript, true));
}

// A start without elevation runs the script with this process's rights: an
// install directory it cannot write stops the installation before anything
// is written, so that the old program is not started again only to find the
// same update. An elevated script gets rights of its own, so no check then.
TEST_F(WindowsInstall, AnInstallDirectoryThisProcessCannotWriteStopsAStartWithoutElevation) {
  for (const bool as_admin : {false, true}) {
    SCOPED_TRACE(as_admin ? "elevated" : "not elevated");
    restart_log();
    calls_.clear();
    WindowsInstallSystem checked = system();
    checked.check_writable = [this](const fs::path& dir) {
      calls_.push_back("check " + dir.string());
      throw InstallError("cannot write");
    };
    WindowsInstallOptions options = this->options();
    options.as_admin = as_admin;
    if (as_admin) {
      windows_install(args(), options, checked);
      EXPECT_EQ(calls_, (Lines{"write morvane_install_ .bat", "resolve " + kCreated,
                               "admin " + kResolved, "end"}));
    } else {
      EXPECT_THROW(windows_install(args(), options, checked), InstallError);
      EXPECT_EQ(calls_, Lines{"check " + kDst});
      for (const std::string& record : records()) {
        EXPECT_EQ(record.find("DEBUG:app:writing windows batch script"), std::string::npos);
      }
    }
  }
}

TEST(InstallDirectoryCheck, PassesWhereFilesCanBeMadeAndLeavesNothingBehind) {
  testsupport::TempDir dir;
  EXPECT_NO_THROW(check_install_directory_writable(dir.path()));
  EXPECT_EQ(testsupport::names_in(dir.path()), std::set<std::string>{});

  const fs::path missing = dir.path() / "Morvane";
  try {
    check_install_directory_writable(missing);
    ADD_FAILURE() << "no error for a missing directory";
  } catch (const InstallError& e) {
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("the update is not installed"), std::string::npos);
  }
}

// The real batch file of the system at hand (its POSIX half here): the text
// as filled, lines ended by CR LF, in the temporary directory under the name
// that the records show.
TEST_F(WindowsInstall, TheRealBatchFileHoldsTheScriptWithCarriageReturns) {
  WindowsInstallSystem real = windows_install_system();
  real.check_writable = {};  // the install directory is only a name here
  real.start = [this](const fs::path& path, std::uint32_t flags) {
    calls_.push_back("start " + path.string() + " " + std::to_string(flags));
  };
  real.end_process = [this] { calls_.push_back("end"); };
  windows_install(args(), options(), real);

  ASSERT_EQ(calls_.size(), 2u);
  const std::string created = "DEBUG:app:temporary batch script created: ";
  fs::path file;
  for (const std::string& record : records()) {
    if (record.rfind(created, 0) == 0) file = record.substr(created.size());
  }
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.parent_path(), (fs::temp_directory_path() / "x").parent_path());
  EXPECT_EQ(calls_[0], "start " + fs::canonical(file).string() + " 16");
  std::string crlf;
  for (const char c : kScript) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(read_file(file), crlf);
  fs::remove(file);
}

// The real end of the process, from a worker thread as in a scheduled
// search: status 0, the last record written before it. Without a fixture or
// a log file: where death tests start the test binary anew (Windows), the
// child would make its own.
TEST(WindowsInstallDeathTest, EndsTheProcessWithStatusZeroFromAnyThread) {
  const WindowsInstallSystem real_end{
      .write_batch_file = [](std::string_view, std::string_view,
                             std::string_view) { return fs::path(kCreated); },
      .resolve = [](const fs::path& path) { return path; },
      .check_writable = {},
      .run_as_admin = [](const fs::path&) {},
      .start = [](const fs::path&, std::uint32_t) {},
      .end_process = end_process_after_windows_install};
  InstallArgs args;
  args.src_dir = kSrc;
  args.dst_dir = kDst;
  EXPECT_EXIT(
      {
        logging::log_to_stderr(logging::Level::kDebug);
        std::thread job([&] { windows_install(args, WindowsInstallOptions{}, real_end); });
        job.join();
        std::_Exit(3);
      },
      testing::ExitedWithCode(0), "DEBUG:app:exiting");
}

}  // namespace
}  // namespace app
