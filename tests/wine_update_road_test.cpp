// The whole road of an update on Windows, under Wine: release 7.0 of the
// packaged Windows program, packed by the mingw build's release-archive
// target and unpacked into the Wine prefix's C:\Program Files\Morvane, finds
// release 7.1 in an update repository that morvane-repo made and
// tests/support/http_server.py serves over HTTPS on 127.0.0.1 below
// /morvane/windows/, prints its changes and the download progress, installs
// it through its batch script and ends with 0; the script copies the new
// files with robocopy (a stand-in that records its arguments and copies,
// since Wine's robocopy is a stub) and starts 7.1, whose console shows its
// banner and which finds nothing newer. Both releases ship the real engine
// (restic for Windows from scripts/fetch-windows-engine), and 7.1 backs up
// with it into a repository that the Linux engine then checks.
//
// The packaged Windows program is built here, at run time, in the packaged
// Windows program's build tree (build/mingw-packaged), first as 7.0, then as
// 7.1, so that it ships the root.json of this run's repository.
// The Wine prefix (wine-road/prefix) is kept between runs; what the road
// leaves in it is removed before each run, and its wineserver, with every
// program still running in the prefix, is ended after it. A console of its
// own, as the batch script gets, needs an X display under Wine: the test
// runs an Xvfb of its own.
//
// What Wine cannot show: the elevated start (there is no elevation), and the
// batch script's deletion of itself, which Wine's cmd does not carry out.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/update/windows_script.h"
#include "support/http_fixture.h"
#include "support/road_support.h"
#include "support/smtp_fixture.h"
#include "support/support.h"
#include "support/tray_support.h"
#include "support/wine_prefix.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using road::count;
using road::is_progress_line;
using road::kChanges;
using road::Ran;
using road::run;
using road::run_tool;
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
constexpr const char* kTestsDir = MORVANE_TESTS_DIR;
constexpr const char* kRoadDir = MORVANE_WINE_ROAD_DIR;
constexpr const char* kCmake = MORVANE_CMAKE;
constexpr const char* kMingwCxx = MORVANE_MINGW_CXX;
constexpr const char* kXvfb = MORVANE_XVFB;
constexpr const char* kWine = "/usr/lib/wine/wine64";
const fs::path kWineExec = fs::path(MORVANE_SOURCE_DIR) / "scripts" / "wine-exec";
constexpr const char* kWindowsEngine = MORVANE_WINDOWS_TEST_ENGINE;

// The packaged program's place in the prefix, as Windows names it and as
// the Linux side finds it.
constexpr const char* kInstallDir = R"(C:\Program Files\Morvane)";
constexpr const char* kProgram = R"(C:\Program Files\Morvane\main.exe)";
// The test's own corner of the prefix: the configuration, the log, the
// working directory with the engine, and the stand-ins.
constexpr const char* kRoadCorner = R"(C:\road)";

const std::string kRoadPassword = "Pw-Wine-Road-5d2f";

const std::set<std::string> kArchiveEntries = {"main.exe", "morvane_windows_64.exe", "root.json"};

// A Linux path as the Wine prefix sees it, on its drive Z:.
std::string on_drive_z(const fs::path& path) {
  std::string text = "Z:" + fs::absolute(path).string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

std::string with_crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// `utf8` in code page 1252, the system's text encoding that Wine takes for
// the test's locale (C.UTF-8), for the characters up to U+00FF the test uses.
std::string in_code_page_1252(const std::string& utf8) {
  std::string text;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      text += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

// ---------------------------------------------------------------------------
// Once for the process: the repository, the Windows stand-ins, and the
// release archives of 7.0 and 7.1.

struct Prepared {
  std::unique_ptr<TempDir> dir;
  std::string skip;  // why the road cannot be taken here
  std::string failure;
  // What release-archive said when it was refused: without an engine, with
  // an engine that is not a Windows program, and with a Windows program
  // that is not restic 0.18.0 for windows/amd64.
  Ran without_engine, not_a_program, not_the_engine;
  // The entries of each archive, by version.
  std::map<std::string, std::set<std::string>> entries;
};

fs::path package_dir() {
  return MORVANE_WINE_ROAD_PACKAGE_DIR;
}

Ran configure_and_pack(const std::string& version, const fs::path& root_json,
                       const fs::path& engine, const fs::path& scratch) {
  const fs::path build = package_dir();
  fs::create_directories(build);
  run({kCmake, "--preset", "mingw", "-B", build.string(), "-DMORVANE_PACKAGED=ON",
       "-DMORVANE_BUILD_TESTS=OFF", "-DMORVANE_VERSION=" + version,
       "-DMORVANE_RELEASE_ROOT=" + root_json.string(),
       "-DMORVANE_WINDOWS_ENGINE=" + engine.string()},
      kSourceDir, scratch, 300s);
  const unsigned jobs = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  return run_tool({kCmake, "--build", build.string(), "--target", "release-archive", "-j",
                   std::to_string(jobs)},
                  kSourceDir, scratch, 900s);
}

fs::path mingw_prefix() {
  return fs::path(kSourceDir) / "build" / "mingw-deps" / "prefix";
}

// Builds a Windows program from one source file of the tests, with the
// Windows libraries' headers and the windows.h settings of the build.
void compile_windows(const fs::path& source, const fs::path& exe, const fs::path& scratch) {
  run({kMingwCxx, "-std=c++20", "-O1", "-static", "-municode", "-DWIN32_LEAN_AND_MEAN",
       "-DNOMINMAX", "-I", (mingw_prefix() / "include").string(), source.string(), "-o",
       exe.string(), "-lshell32"},
      scratch, scratch, 120s);
}

std::string missing_tool() {
  if (std::string(kMingwCxx).empty()) return "the Windows cross compiler is not installed";
  if (::access(kWine, X_OK) != 0) return std::string(kWine) + " is not installed";
  if (std::string(kXvfb).empty()) return "Xvfb is not installed";
  if (!fs::exists(mingw_prefix())) {
    return "the Windows libraries (build/mingw-deps/prefix) are not built";
  }
  if (!fs::exists(kWindowsEngine)) {
    return std::string(kWindowsEngine) + " is missing (scripts/fetch-windows-engine builds it)";
  }
  return "";
}

Prepared prepare() {
  Prepared p;
  p.dir = std::make_unique<TempDir>();
  const fs::path dir = p.dir->path();
  p.skip = missing_tool();
  if (!p.skip.empty()) return p;
  try {
    run({kRepoTool, "init", (dir / "repo").string()}, dir, dir);
    const fs::path root_json = dir / "repo" / "metadata" / "root.json";
    compile_windows(fs::path(kTestsDir) / "wine" / "road_robocopy.cpp", dir / "robocopy.exe", dir);
    compile_windows(fs::path(kTestsDir) / "wine" / "console_text.cpp", dir / "console_text.exe",
                    dir);
    // A Windows program that is not the engine, which release-archive must
    // refuse; the archives ship the real engine.
    compile_windows(fs::path(kTestsDir) / "wine" / "fake_engine.cpp", dir / "fake_engine.exe", dir);
    fs::copy_file(kWindowsEngine, dir / "engine.exe");

    // The version the build directory holds from an earlier run first: the
    // other one then recompiles only what the version enters, once.
    Strings versions = {"7.0", "7.1"};
    if (contains(read_file(package_dir() / "CMakeCache.txt"), "MORVANE_VERSION:STRING=7.1\n")) {
      std::swap(versions[0], versions[1]);
    }
    p.without_engine = configure_and_pack(versions[0], root_json, dir / "no-engine.exe", dir);
    p.not_a_program = configure_and_pack(versions[0], root_json, root_json, dir);
    p.not_the_engine = configure_and_pack(versions[0], root_json, dir / "fake_engine.exe", dir);
    for (const std::string& version : versions) {
      const Ran packed = configure_and_pack(version, root_json, dir / "engine.exe", dir);
      const fs::path archive = package_dir() / ("Morvane-" + version + ".tar.gz");
      if (packed.status != 0 || !fs::exists(archive)) {
        p.failure = "release-archive as " + version + " failed:\n" + tail(packed.out + packed.err);
        return p;
      }
      const fs::path copy = dir / archive.filename();
      fs::copy_file(archive, copy, fs::copy_options::overwrite_existing);
      for (const std::string& entry :
           split_lines(run({"/usr/bin/tar", "-tzf", copy.string()}, dir, dir))) {
        p.entries[version].insert(entry);
      }
      const fs::path tree = dir / ("tree-" + version);
      fs::create_directories(tree);
      run({"/usr/bin/tar", "-xzf", copy.string(), "-C", tree.string()}, dir, dir);
    }
  } catch (const std::exception& e) {
    p.failure = e.what();
  }
  return p;
}

const Prepared& prepared() {
  static const Prepared done = prepare();
  return done;
}

// ---------------------------------------------------------------------------
// The Wine prefix of the road.

// The road's Wine prefix (tests/support/wine_prefix.h), kept in the road's
// build directory.
class WinePrefix : public testsupport::WinePrefix {
 public:
  WinePrefix() : testsupport::WinePrefix(kWineExec, fs::path(kRoadDir) / "prefix") {
    if (!started()) throw std::runtime_error("the Wine prefix did not start:\n" + start_output());
  }
};

// ---------------------------------------------------------------------------

class WineUpdateRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const Prepared& p = prepared();
    if (!p.skip.empty()) GTEST_SKIP() << p.skip;
    ASSERT_EQ(p.failure, "") << "preparing the release archives failed";
    prepared_ = p.dir->path();
  }

  // "https://127.0.0.1:PORT/" without its scheme and path.
  std::string served_host() const {
    const std::string url = server_->url("/");
    return url.substr(std::string("https://").size(),
                      url.size() - std::string("https://").size() - 1);
  }

  std::string diagnostics() const {
    std::string text = "\nstdout:\n" + tail(read_file(out_)) + "\nstderr:\n" +
                       tail(read_file(err_)) + "\nlog:\n" + tail(log());
    if (server_) {
      text += "\nrequests:\n";
      for (const std::string& r : server_->requests()) text += r + "\n";
    }
    if (prefix_) text += "\nrobocopy:\n" + read_file(robocopy_calls());
    return text;
  }

  std::string log() const { return prefix_ ? read_file(corner() / "backup.log") : ""; }
  fs::path corner() const { return prefix_->on_linux(kRoadCorner); }
  fs::path robocopy_calls() const { return corner() / "bin" / "robocopy-calls.txt"; }

  // The environment of every Windows program of the road: the stand-in
  // robocopy found first on the PATH.
  Strings wine_environment() const {
    Strings env = testsupport::base_environment(dir_.path());
    env.insert(env.end(),
               {"WINEPREFIX=" + prefix_->path().string(), "WINEDEBUG=-all",
                "WINEDLLOVERRIDES=winemenubuilder.exe=d", "DISPLAY=" + x_server_->display(),
                std::string("WINEPATH=") + kRoadCorner + R"(\bin)"});
    return env;
  }

  // What the console of the running program kProgram shows; nullopt while
  // no such program runs or its console cannot be read.
  std::optional<std::string> console_of_program() const {
    const fs::path text = dir_.path() / "console.txt";
    fs::remove(text);
    const Ran ran = run_tool(
        {kWine, std::string(kRoadCorner) + R"(\console_text.exe)", kProgram, on_drive_z(text)},
        dir_.path(), dir_.path(), 30s, wine_environment());
    if (ran.status != 0) return std::nullopt;
    return read_file(text);
  }

  TempDir dir_;
  fs::path prepared_;
  fs::path out_ = dir_.path() / "stdout.txt", err_ = dir_.path() / "stderr.txt";
  std::unique_ptr<smtp_fixture::Pki> pki_;
  std::unique_ptr<http_fixture::HttpServer> server_;
  std::unique_ptr<testsupport::Xvfb> x_server_;
  std::unique_ptr<WinePrefix> prefix_;
};

TEST_F(WineUpdateRoad, ReleaseArchiveHoldsTheWindowsProgramAndItsEngine) {
  const Prepared& p = prepared();
  for (const std::string version : {"7.0", "7.1"}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(p.entries.at(version), kArchiveEntries);
  }
  // The packed engine is the one the builder named, under the program's
  // name for it; root.json is the repository's.
  EXPECT_EQ(read_file(prepared_ / "tree-7.1" / "morvane_windows_64.exe"),
            read_file(prepared_ / "engine.exe"));
  EXPECT_EQ(read_file(prepared_ / "tree-7.1" / "root.json"),
            read_file(prepared_ / "repo" / "metadata" / "root.json"));
  EXPECT_NE(read_file(prepared_ / "tree-7.0" / "main.exe"),
            read_file(prepared_ / "tree-7.1" / "main.exe"));

  // Without the engine, with a file that is no Windows program, or with a
  // Windows program that does not report restic 0.18.0 for windows/amd64
  // under Wine, nothing is packed, and the message names the setting.
  struct Case {
    const char* name;
    const Ran& ran;
    const char* says;
  };
  const Case refusals[] = {
      {"no engine", p.without_engine, "does not exist: run scripts/fetch-windows-engine"},
      {"not a Windows program", p.not_a_program, "is not a Windows executable"},
      {"not the engine", p.not_the_engine, "is not restic 0.18.0 for windows/amd64"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.ran.status, 0);
    // CMake wraps its messages: white space counts as one blank.
    std::string said;
    for (const char ch : c.ran.out + c.ran.err) {
      const bool blank = ch == ' ' || ch == '\n';
      if (!blank || (!said.empty() && said.back() != ' ')) said += blank ? ' ' : ch;
    }
    EXPECT_TRUE(contains(said, c.says)) << tail(said);
    EXPECT_TRUE(contains(said, "MORVANE_WINDOWS_ENGINE")) << tail(said);
  }
}

TEST_F(WineUpdateRoad, OldReleaseInstallsTheNewOneThroughItsBatchScript) {
  x_server_ = std::make_unique<testsupport::Xvfb>(
      dir_.path(), Strings{"-nolisten", "tcp", "-screen", "0", "800x600x24"});
  prefix_ = std::make_unique<WinePrefix>();
  const fs::path install_dir = prefix_->on_linux(kInstallDir);
  const fs::path data_dir = prefix_->on_linux(R"(C:\ProgramData\Morvane)");
  const fs::path work = corner() / "work";
  for (const fs::path& left : {install_dir, data_dir, corner()}) fs::remove_all(left);
  const fs::path temp = prefix_->temp_dir();
  ASSERT_FALSE(temp.empty()) << "the prefix has no temporary directory";
  const std::set<std::string> temp_before = testsupport::names_in(temp);

  // The corner: configuration, engine, stand-ins.
  fs::create_directories(work);
  fs::create_directories(corner() / "bin");
  fs::copy_file(prepared_ / "tree-7.0" / "morvane_windows_64.exe", work / "morvane_windows_64.exe");
  fs::copy_file(prepared_ / "robocopy.exe", corner() / "bin" / "robocopy.exe");
  fs::copy_file(prepared_ / "console_text.exe", corner() / "console_text.exe");
  fs::create_directories(corner() / "data");
  // Go's runtime asks bcryptprimitives.dll for random numbers; the build
  // that packed the releases made one for Wine.
  fs::copy_file(package_dir() / "bcryptprimitives.dll",
                prefix_->drive_c() / "windows" / "system32" / "bcryptprimitives.dll",
                fs::copy_options::overwrite_existing);
  write_file(corner() / "data" / "Bericht.txt", "Stand nach dem Update\n");
  write_file(corner() / "data" / "notiz.tmp", "nicht sichern\n");
  // The repository, made by the shipped engine under Wine.
  {
    Strings env = wine_environment();
    env.push_back("RESTIC_PASSWORD=" + kRoadPassword);
    const Ran made = run_tool({kWine, (work / "morvane_windows_64.exe").string(), "init", "--repo",
                               std::string(kRoadCorner) + R"(\restic-repo)"},
                              work, dir_.path(), 120s, env);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
  }
  const json entry = {
      {"REPO_NAME", "Alpha"},     {"REPO_URL", std::string(kRoadCorner) + R"(\restic-repo)"},
      {"REPO_BACKEND", "LOCAL"},  {"FILES_TO_BACKUP", std::string(kRoadCorner) + R"(\data)"},
      {"EXCLUDE_FILES", "*.tmp"}, {"RESTIC_PASSWORD", kRoadPassword},
      {"RESTIC_PACK_SIZE", "16"}, {"BACKUP_INTERVAL", 60}};
  write_file(corner() / "config.json",
             json{{"LOG_LEVEL", "DEBUG"}, {"REPOSITORIES", json::array({entry})}}.dump(2));

  // The repository with 7.1 and its changes, served over HTTPS.
  fs::create_directories(dir_.path() / "pki");
  pki_ = std::make_unique<smtp_fixture::Pki>(dir_.path() / "pki");
  const fs::path repo = dir_.path() / "repo";
  road::make_update_repository(kRepoTool, prepared_, repo, dir_.path());
  http_fixture::HttpServer::Options options;
  options.pki = pki_.get();
  options.serve_dir = repo;
  options.serve_prefix = "/morvane/windows/";
  server_ = std::make_unique<http_fixture::HttpServer>(options);

  // Release 7.0 unpacked into the install directory, with the deployment
  // settings beside the program: the update server and its test CA.
  fs::create_directories(install_dir);
  run({"/usr/bin/tar", "-xzf", (prepared_ / "Morvane-7.0.tar.gz").string(), "-C",
       install_dir.string()},
      dir_.path(), dir_.path());
  const json deployment = {
      {"SMTPServer", "127.0.0.1"},        {"SMTP_PORT", 1},
      {"sender", "backup@example.org"},   {"destination", "it@example.org"},
      {"USERNAME", "backup@example.org"}, {"PASSWORD", "Mail-Secret-Wine-81c3"},
      {"UPDATE_HOST", served_host()},     {"UPDATE_CA_FILE", on_drive_z(pki_->cert("ca"))}};
  write_file(install_dir / "deployment.json", deployment.dump(2));

  // 7.0 finds 7.1, installs it through the batch script and ends with 0.
  auto old_program =
      std::make_unique<Child>(Strings{kWine, kProgram}, work, out_, err_, wine_environment());
  int status = -1000;
  ASSERT_TRUE(wait_for(
      [&] {
        status = old_program->wait(100ms);
        return status != -1000 || contains(log(), "Update fehlgeschlagen");
      },
      180s))
      << diagnostics();
  ASSERT_EQ(status, 0) << diagnostics();

  const std::string module_dir = std::string(kInstallDir) + "\\app\n";
  const std::string changes = in_code_page_1252("changes in this update:\n\t- " + kChanges[0] +
                                                "\n\t- " + kChanges[1] + "\n");
  {
    const std::string out = read_file(out_);
    ASSERT_EQ(out.substr(0, module_dir.size() + changes.size()), module_dir + changes)
        << diagnostics();
    // Then the progress on one console line, ending at 100.0% and a line end.
    const std::string rest = out.substr(module_dir.size() + changes.size());
    const std::string progress = rest.substr(0, rest.find('\n') + 1);
    EXPECT_TRUE(is_progress_line(progress)) << diagnostics();
    // Nothing after it: the installer ended the program.
    EXPECT_EQ(rest.size(), progress.size()) << diagnostics();
  }
  EXPECT_TRUE(read_file(err_).starts_with("INFO:main:Morvane 7.0\n")) << diagnostics();

  // The layout below %ProgramFiles% and %PROGRAMDATA%: the cache seeded
  // from the shipped root, the archive fetched from the Windows endpoints.
  EXPECT_EQ(read_file(data_dir / "update_cache" / "metadata" / "root.json"),
            read_file(prepared_ / "repo" / "metadata" / "root.json"));
  EXPECT_TRUE(fs::is_directory(data_dir / "update_cache" / "targets"));
  const Strings requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  for (const std::string& r : requests) {
    EXPECT_TRUE(r.starts_with("GET /morvane/windows/")) << r;
  }
  const auto is_archive = [](const std::string& r) {
    return r.starts_with("GET /morvane/windows/targets/") && r.ends_with(".Morvane-7.1.tar.gz");
  };
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), is_archive), 1) << diagnostics();

  // The installer's records, in their order, and the batch file it wrote
  // in the prefix's temporary directory.
  const std::string log_text = log();
  const Strings records = record_lines(log_text);
  const auto at = [&](const std::string& start) {
    return std::find_if(records.begin(), records.end(),
                        [&](const std::string& r) { return r.starts_with(start); });
  };
  const auto copied = at("INFO:app:Trusted root metadata copied to cache.");
  const auto logging_to = at("INFO:app:logging install script output to ");
  const auto writing = at("DEBUG:app:writing windows batch script:");
  const auto created = at("DEBUG:app:temporary batch script created: ");
  const auto starting = at("DEBUG:app:starting script in new console: ");
  const auto exiting = at("DEBUG:app:exiting");
  for (const auto& found : {copied, logging_to, writing, created, starting, exiting}) {
    ASSERT_NE(found, records.end()) << log_text;
  }
  EXPECT_TRUE(copied < logging_to && logging_to < writing && writing < created &&
              created < starting && starting < exiting)
      << log_text;
  EXPECT_EQ(*logging_to, std::string("INFO:app:logging install script output to ") + kInstallDir +
                             "\\install.log");
  EXPECT_FALSE(contains(log_text, "Update fehlgeschlagen")) << log_text;
  const std::string script = created->substr(created->find(": ") + 2);
  EXPECT_EQ(*starting, "DEBUG:app:starting script in new console: " + script);
  EXPECT_EQ(script.substr(0, script.rfind('\\')), prefix_->on_windows(temp)) << script;
  // The batch file in the prefix's temporary directory: the script that the
  // update client's pieces make for this installation, with CR LF line
  // ends. Wine's cmd does not carry out the script's deletion of itself, so
  // it is still there to be read (on Windows it is gone once it has run).
  const std::string script_name = script.substr(script.rfind('\\') + 1);
  EXPECT_FALSE(temp_before.contains(script_name)) << script_name;
  EXPECT_TRUE(script_name.starts_with(app::kBatchFilePrefix) &&
              script_name.ends_with(app::kBatchFileSuffix))
      << script_name;
  const std::string src_dir = R"(C:\ProgramData\Morvane\update_cache\extracted\7.1)";
  const std::string log_lines =
      app::fill_template(app::kLogLinesTemplate,
                         {{"log_file_path", std::string(kInstallDir) + "\\install.log"}}, "log");
  // The time its failure record would name is the one at which it was
  // written, taken from the script itself.
  const std::string written_script = read_file(temp / script_name);
  const std::string failed_at_key = "\"failed_at\": ";
  const std::size_t failed_at_at = written_script.find(failed_at_key);
  ASSERT_NE(failed_at_at, std::string::npos) << written_script;
  const std::size_t failed_at_from = failed_at_at + failed_at_key.size();
  const std::string failed_at = written_script.substr(
      failed_at_from, written_script.find(',', failed_at_from) - failed_at_from);
  const std::string expected_script = app::fill_template(
      app::kBatchTemplate,
      {{"src_dir", src_dir},
       {"dst_dir", kInstallDir},
       {"robocopy_options", app::option_text(app::robocopy_overwrite_options())},
       {"log_lines", log_lines},
       {"delete_self", std::string(app::kDeleteSelfLine)},
       {"failure_record", R"(C:\ProgramData\Morvane\update_cache\failed_update.json)"},
       {"version", "7.1"},
       {"failed_at", failed_at},
       {"ready_seconds", "300"}},
      "script");
  EXPECT_EQ(written_script, with_crlf(expected_script));

  // The script copies 7.1 with robocopy, once, with the options for
  // overwriting, into a staging directory of a random name in the
  // installation, and logs into install.log; it moves the new files into
  // place and starts the new main.exe, whose console shows the new banner.
  const auto robocopy_arguments = [&] {
    Strings lines;
    for (const std::string& line : split_lines(read_file(robocopy_calls()))) {
      if (!line.starts_with("command line: ")) lines.push_back(line);
    }
    return lines;
  };
  ASSERT_TRUE(wait_for([&] { return robocopy_arguments().size() >= 2; }, 60s)) << diagnostics();
  const std::string staging_argument = robocopy_arguments()[1];
  EXPECT_TRUE(staging_argument.starts_with(std::string("argument: ") + kInstallDir + "\\.staging-"))
      << diagnostics();
  Strings expected_call = {"argument: " + src_dir, staging_argument};
  for (const std::string& option : app::robocopy_overwrite_options()) {
    expected_call.push_back("argument: " + option);
  }
  expected_call.push_back("end");
  ASSERT_TRUE(wait_for([&] { return robocopy_arguments() == expected_call; }, 60s))
      << diagnostics();
  ASSERT_TRUE(wait_for(
      [&] {
        return read_file(install_dir / "main.exe") ==
               read_file(prepared_ / "tree-7.1" / "main.exe");
      },
      30s))
      << diagnostics();
  std::optional<std::string> console;
  ASSERT_TRUE(wait_for(
      [&] {
        // Standard output goes through the program's console queue and the
        // banner straight to standard error: either may show first.
        console = console_of_program();
        return console && contains(*console, "INFO:main:Morvane 7.1\n") &&
               contains(*console, module_dir);
      },
      90s))
      << diagnostics() << "\nconsole:\n"
      << console.value_or("(none)");
  EXPECT_TRUE(contains(*console, module_dir)) << *console;
  EXPECT_FALSE(contains(*console, "Morvane 7.0")) << *console;

  // 7.1 searches at start and finds nothing newer: after the one archive
  // only metadata is asked for.
  ASSERT_TRUE(wait_for(
      [&] {
        const Strings now = server_->requests();
        const auto archive = std::find_if(now.begin(), now.end(), is_archive);
        return archive != now.end() &&
               std::count(archive, now.end(), "GET /morvane/windows/metadata/timestamp.json") >= 1;
      },
      90s))
      << diagnostics();
  const Strings later = server_->requests();
  EXPECT_EQ(std::count_if(later.begin(), later.end(), is_archive), 1) << diagnostics();

  // 7.1 runs in the script's working directory, the one 7.0 ran in: it backs
  // up with the engine there. No second installation began.
  ASSERT_TRUE(wait_for([&] { return contains(log(), "INFO:root:Backupprozess beendet: "); }, 60s))
      << diagnostics();
  // The Linux engine finds the snapshot, without the excluded file, and the
  // repository clean with every byte read.
  {
    Strings env = testsupport::base_environment(dir_.path());
    env.push_back("RESTIC_PASSWORD=" + kRoadPassword);
    const std::string repo_dir = (corner() / "restic-repo").string();
    const Ran listed = run_tool({MORVANE_ENGINE, "ls", "latest", "-r", repo_dir}, dir_.path(),
                                dir_.path(), 120s, env);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(contains(listed.out, "/C/road/data/Bericht.txt\n")) << listed.out;
    EXPECT_FALSE(contains(listed.out, "notiz.tmp")) << listed.out;
    const Ran checked = run_tool({MORVANE_ENGINE, "check", "--read-data", "-r", repo_dir},
                                 dir_.path(), dir_.path(), 300s, env);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_TRUE(contains(checked.out, "no errors were found")) << checked.out;
  }
  EXPECT_EQ(robocopy_arguments(), expected_call) << diagnostics();
  // 7.1 reported itself ready: the script removed the old files kept in
  // "previous" and the staging directory, and recorded no failure; 7.1 let
  // go of its process-ID file once it was ready, and the script removed it
  // with the readiness file.
  const auto left_over = [&] {
    Strings names;
    for (const std::string& name : testsupport::names_in(install_dir)) {
      if (name == "previous" || name.starts_with(".staging-")) names.push_back(name);
    }
    return names;
  };
  EXPECT_TRUE(wait_for([&] { return left_over().empty(); }, 30s))
      << testing::PrintToString(left_over()) << diagnostics();
  EXPECT_FALSE(fs::exists(data_dir / "update_cache" / "failed_update.json"));
  const fs::path extracted = data_dir / "update_cache" / "extracted" / "7.1";
  EXPECT_FALSE(fs::exists(extracted / ".ready"));
  EXPECT_FALSE(fs::exists(extracted / ".pid"));
  const std::string install_log = read_file(install_dir / "install.log");
  EXPECT_TRUE(contains(install_log, "Copying \"" + src_dir + "\"")) << install_log;
  EXPECT_TRUE(contains(install_log, "The new program is ready")) << install_log;
  EXPECT_FALSE(contains(install_log, "could not copy")) << install_log;
  EXPECT_FALSE(contains(install_log, "failed")) << install_log;
  EXPECT_EQ(count(log(), "DEBUG:app:exiting"), 1u) << diagnostics();
  EXPECT_EQ(count(log(), "INFO:app:Trusted root metadata copied to cache."), 1u) << diagnostics();
  for (const std::string& secret : {kRoadPassword, std::string("Mail-Secret-Wine-81c3")}) {
    EXPECT_FALSE(contains(read_file(out_) + read_file(err_) + log() + *console, secret));
  }
}

}  // namespace
