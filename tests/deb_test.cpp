// The Debian package for real: scripts/build-deb builds it (the packaged
// program, in a build directory of its own below this build tree, with the
// development update repository's root.json), and a package of a newer
// release; dpkg installs it, its maintainer script copies the release it
// ships into the install directory, the installed program runs from its
// working directory and backs up with the shipped engine, a self-update
// brings a newer release, which dpkg upgrading the package to a later version
// of the same release leaves in place, logrotate rotates its log, and dpkg
// removes and then purges it; the newer package replaces an older release that
// an update put in place, also when its first copy is cut short. Each step
// checks the files, their modes and links, and what the admin and the program
// left there. What the package declares and ships is checked without
// installing it, also without root.
//
// Installing needs root. The test runs again as a child of itself under unshare, in
// private mount and process namespaces with overlays over /etc, /usr, /var
// and /opt: dpkg and the program work on the machine's real tree and its real
// package database, and every change goes into the overlays, which vanish
// with the namespaces; a tmpfs hides the machine's service manager from the
// maintainer scripts. The machine itself is not touched.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/namespaces.h"
#include "support/runner.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Child;
using testsupport::contains;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using Strings = std::vector<std::string>;

constexpr const char* kSourceDir = MORVANE_SOURCE_DIR;
constexpr const char* kDebBuildDir = MORVANE_DEB_BUILD_DIR;

// Set in the copy of the test that runs inside the namespaces: the directory
// of what the test's own process prepared.
constexpr const char* kPreparedVariable = "MORVANE_DEB_PREPARED";

const fs::path kInstallDir = "/opt/Morvane";
const fs::path kReleaseDir = "/usr/lib/morvane";
const fs::path kWorkDir = "/var/lib/morvane/engine";
const fs::path kConfig = "/etc/morvane/config.json";
const fs::path kDeployment = "/etc/morvane/deployment.json";
const fs::path kLog = "/var/log/morvane/backup.log";
const fs::path kCachedRoot = kInstallDir / "update_cache" / "metadata" / "root.json";
// The directories the overlays cover: everything the package and dpkg write.
const Strings kOverlaid = {"/etc", "/usr", "/var", "/opt"};

// The packages in the prepared directory, and the release trees they ship,
// unpacked.
const fs::path kPackage = "morvane.deb";
const fs::path kUpgradePackage = "morvane-upgrade.deb";
const fs::path kNewerPackage = "morvane-newer.deb";
const fs::path kRelease = "release";
const fs::path kNewerRelease = "newer-release";
// The release of the newer package, above the project's version.
const std::string kNewerVersion = "7.1";

const std::string kPassword = "Deb-Restic-5e0f1a";
const std::string kUpgradeMarker = "Upgraded by the package test.\n";

const Strings kEnvironment = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                              "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive"};

using testsupport::tail;

struct Ran {
  int status;
  std::string out;  // standard output and then standard error
};

// Runs a tool to its end, for at most `limit` (tests/support/runner.h).
Ran run(const Strings& argv, const fs::path& scratch, std::chrono::seconds limit = 120s,
        const Strings& env = kEnvironment) {
  const testsupport::Ran r = testsupport::run_tool(argv, scratch, scratch, limit, env);
  return {r.status, r.out + r.err};
}

// The same, and a failure throws with the tool's output.
std::string must_run(const Strings& argv, const fs::path& scratch,
                     std::chrono::seconds limit = 120s, const Strings& env = kEnvironment) {
  Ran r = run(argv, scratch, limit, env);
  if (r.status != 0) {
    throw std::runtime_error(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " ended with " +
                             std::to_string(r.status) + ":\n" + tail(r.out));
  }
  return r.out;
}

std::string octal(unsigned mode) {
  std::ostringstream text;
  text << std::oct << std::setw(4) << std::setfill('0') << mode;
  return text.str();
}

std::string last_line(const std::string& text) {
  std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

// ---------------------------------------------------------------------------
// In the test's own process: the package, and a later version of it.

// The package, its upgrade and the newer package, in `dir`.
struct Prepared {
  std::unique_ptr<TempDir> dir;
  fs::path deb, upgrade;
  std::string version, upgrade_version;
  std::string failure;
};

// Builds the package of `version` (empty: the project's) into `deb`, and
// unpacks the release tree it ships into `release`.
void build_package(const std::string& version, const fs::path& deb, const fs::path& release,
                   const fs::path& scratch) {
  Strings argv = {(fs::path(kSourceDir) / "scripts" / "build-deb").string(), "--build-dir",
                  kDebBuildDir};
  if (!version.empty()) argv.insert(argv.end(), {"--version", version});
  fs::copy_file(last_line(must_run(argv, scratch, 900s)), deb);
  const fs::path unpacked = scratch / (release.filename().string() + "-package");
  must_run({"/usr/bin/dpkg-deb", "--extract", deb.string(), unpacked.string()}, scratch);
  fs::rename(unpacked / kReleaseDir.relative_path(), release);
  fs::remove_all(unpacked);
}

// The package of a later version: the same tree with another version and a
// changed file, as dpkg sees an upgrade.
void make_upgrade(Prepared& p) {
  const fs::path tree = p.dir->path() / "upgrade-tree";
  const fs::path scratch = p.dir->path();
  must_run({"/usr/bin/dpkg-deb", "--raw-extract", p.deb.string(), tree.string()}, scratch);
  p.upgrade_version = p.version + "+1";
  std::string control = read_file(tree / "DEBIAN" / "control");
  const std::string field = "Version: " + p.version + "\n";
  const auto at = control.find(field);
  if (at == std::string::npos) throw std::runtime_error("the control file names no version");
  control.replace(at, field.size(), "Version: " + p.upgrade_version + "\n");
  write_file(tree / "DEBIAN" / "control", control);
  const std::string changed = "usr/share/doc/morvane/admin.md";
  write_file(tree / changed, kUpgradeMarker);
  // Its checksum, for dpkg --verify.
  const fs::path md5sums = tree / "DEBIAN" / "md5sums";
  std::string sums;
  for (const std::string& line : testsupport::split_lines(read_file(md5sums))) {
    if (!contains(line, "  " + changed)) sums += line + "\n";
  }
  sums += must_run({"/usr/bin/md5sum", changed}, tree);
  write_file(md5sums, sums);
  p.upgrade = p.dir->path() / kUpgradePackage;
  must_run({"/usr/bin/dpkg-deb", "--root-owner-group", "-Zxz", "-z1", "--build", tree.string(),
            p.upgrade.string()},
           scratch);
}

Prepared prepare() {
  Prepared p;
  p.dir = std::make_unique<TempDir>();
  try {
    const fs::path dir = p.dir->path();
    // The newer one first, so that the build tree is left at the project's
    // version.
    build_package(kNewerVersion, dir / kNewerPackage, dir / kNewerRelease, dir);
    p.deb = dir / kPackage;
    build_package("", p.deb, dir / kRelease, dir);
    p.version =
        last_line(must_run({"/usr/bin/dpkg-deb", "--field", p.deb.string(), "Version"}, dir));
    if (run({"/usr/bin/dpkg", "--compare-versions", p.version, "lt", kNewerVersion}, dir).status !=
        0) {
      throw std::runtime_error("the project's version " + p.version +
                               " is not below the newer package's " + kNewerVersion +
                               ": raise kNewerVersion");
    }
    make_upgrade(p);
  } catch (const std::exception& e) {
    p.failure = e.what();
  }
  return p;
}

// Once for the process; removed when it ends.
const Prepared& prepared() {
  static const Prepared done = prepare();
  return done;
}

const char* prepared_inside() {
  return std::getenv(kPreparedVariable);
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

// The package as built, not installed, so without root: what it declares,
// and the owners, modes and links of what it ships.
TEST(DebBuild, DeclaresItsDependenciesAndShipsItsFilesWithTheirModes) {
  const Prepared& p = prepared();
  ASSERT_EQ(p.failure, "") << "building the packages failed";
  const fs::path scratch = p.dir->path();
  const std::string depends =
      must_run({"/usr/bin/dpkg-deb", "--field", p.deb.string(), "Depends"}, scratch);
  for (const char* library : {"libc6", "libcurl4", "libssl3", "libarchive13", "libglib2.0-0"}) {
    EXPECT_TRUE(contains(depends, library)) << library << " missing from " << depends;
  }
  EXPECT_FALSE(contains(depends, "gtk")) << depends;
  EXPECT_EQ(must_run({"/usr/bin/dpkg-deb", "--field", p.deb.string(), "Recommends"}, scratch),
            "libgtk-3-0\n");

  // "MODE OWNER SIZE DATE TIME PATH [-> TARGET]" per entry.
  std::map<std::string, std::string> shipped;
  for (const std::string& line : testsupport::split_lines(
           must_run({"/usr/bin/dpkg-deb", "--contents", p.deb.string()}, scratch))) {
    const std::vector<std::string> w = words(line);
    ASSERT_GE(w.size(), 6u) << line;
    EXPECT_EQ(w[1], "root/root") << line;
    shipped[w[5]] = w.size() == 8 ? w[0] + " -> " + w[7] : w[0];
  }
  const std::pair<const char*, const char*> expected[] = {
      {"./usr/lib/morvane/main", "-rwxr-xr-x"},
      {"./usr/lib/morvane/morvane_linux_64", "-rwxr-xr-x"},
      {"./usr/lib/morvane/root.json", "-rw-r--r--"},
      {"./usr/lib/morvane/version", "-rw-r--r--"},
      {"./var/lib/morvane/engine/", "drwxr-xr-x"},
      {"./var/lib/morvane/engine/morvane_linux_64", "lrwxrwxrwx -> /opt/Morvane/morvane_linux_64"},
      {"./var/lib/morvane/config.json", "lrwxrwxrwx -> /etc/morvane/config.json"},
      {"./var/lib/morvane/backup.log", "lrwxrwxrwx -> /var/log/morvane/backup.log"},
      {"./var/log/morvane/", "drwxr-x---"},
      {"./etc/morvane/config.json", "-rw-------"},
      {"./etc/morvane/deployment.json", "-rw-------"},
      {"./etc/logrotate.d/morvane", "-rw-r--r--"},
      {"./usr/bin/morvane-check", "-rwxr-xr-x"},
      {"./lib/systemd/system/morvane.service", "-rw-r--r--"},
      {"./etc/xdg/autostart/morvane.desktop", "-rw-r--r--"},
  };
  for (const auto& [path, mode] : expected) {
    EXPECT_EQ(shipped[path], mode) << path;
  }
  // Nothing the program writes itself, nothing outside the places above, and
  // nothing in the install directory, which the program updates.
  for (const auto& [path, mode] : shipped) {
    EXPECT_FALSE(contains(path, "update_cache") || contains(path, "backup.log.")) << path;
    EXPECT_FALSE(path.starts_with("./usr/local")) << path;
    EXPECT_FALSE(path.starts_with("./opt/")) << path;
  }
  EXPECT_FALSE(shipped.count("./var/log/morvane/backup.log")) << "the log itself is shipped";

  // The engine is the shipped restic, not a fallback of the build machine's;
  // the unit gives it a cache that outlives the service's runs.
  const fs::path tree = scratch / "contents";
  must_run({"/usr/bin/dpkg-deb", "--raw-extract", p.deb.string(), tree.string()}, scratch);
  EXPECT_TRUE(must_run({(tree / "usr/lib/morvane/morvane_linux_64").string(), "version"}, scratch)
                  .starts_with("restic 0.18.0 "));
  EXPECT_EQ(read_file(tree / "usr/lib/morvane/version"), p.version + "\n");
  const std::string unit = read_file(tree / "lib/systemd/system/morvane.service");
  EXPECT_TRUE(contains(unit, "\nCacheDirectory=morvane\n")) << unit;
  EXPECT_TRUE(contains(unit, "\nEnvironment=RESTIC_CACHE_DIR=/var/cache/morvane\n")) << unit;
  EXPECT_TRUE(contains(read_file(tree / "DEBIAN/postrm"), "/var/cache/morvane"));
}

// Why overlays over the tree cannot be had here; empty when they can.
std::string namespace_problem() {
  if (::geteuid() != 0) return "needs root, for dpkg and overlays over /etc, /usr, /var and /opt";
  const TempDir probe;
  fs::create_directories(probe.path() / "upper");
  fs::create_directories(probe.path() / "work");
  const std::string options = "lowerdir=/opt,upperdir=" + (probe.path() / "upper").string() +
                              ",workdir=" + (probe.path() / "work").string();
  const Ran r = run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/mount", "-t",
                     "overlay", "overlay", "-o", options, "/opt"},
                    probe.path(), 30s);
  if (r.status != 0)
    return "unshare cannot mount an overlay in a private mount namespace: " + r.out;
  return {};
}

// ---------------------------------------------------------------------------
// Installed, inside the namespaces.

class DebPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* dir = prepared_inside()) {
      inside_ = true;
      prepared_ = dir;
      set_up_inside();
      return;
    }
    if (const std::string problem = namespace_problem(); !problem.empty()) GTEST_SKIP() << problem;
    const Prepared& p = prepared();
    ASSERT_EQ(p.failure, "") << "building the packages failed";
    run_inside(p.dir->path());
  }

  // Runs this test again, inside the namespaces, and takes over its outcome.
  static void run_inside(const fs::path& prepared) {
    testsupport::rerun_in_namespaces(kPreparedVariable, prepared.string(), prepared, 300s);
  }

  void set_up_inside() {
    ASSERT_EQ(::getpid(), 1) << "not the first process of a process namespace";
    for (const std::string& dir : kOverlaid) {
      ASSERT_NE((scratch().string() + "/").rfind(dir + "/", 0), 0u)
          << "the temporary directory lies below " << dir;
      const fs::path layer = dir_.path() / "overlays" / fs::path(dir).filename();
      fs::create_directories(layer / "upper");
      fs::create_directories(layer / "work");
      const std::string options = "lowerdir=" + dir + ",upperdir=" + (layer / "upper").string() +
                                  ",workdir=" + (layer / "work").string();
      ASSERT_EQ(::mount("morvane-deb", dir.c_str(), "overlay", 0, options.c_str()), 0)
          << "cannot mount an overlay over " << dir;
    }
    // The maintainer scripts talk to the service manager when it runs; the
    // machine's must not hear from them.
    if (fs::exists("/run/systemd/system")) {
      ASSERT_EQ(::mount("morvane-deb", "/run/systemd", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"),
                0)
          << "cannot hide the service manager under a tmpfs";
    }
    fs::create_directories(scratch());
    ASSERT_FALSE(fs::exists(kInstallDir)) << "Morvane is installed on this machine";
  }

  fs::path scratch() const { return dir_.path() / "scratch"; }

  // dpkg with these arguments; its output, and a failure fails the test.
  std::string dpkg(const Strings& args) {
    Strings argv = {"/usr/bin/dpkg"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Ran r = run(argv, scratch(), 120s);
    EXPECT_EQ(r.status, 0) << tail(r.out);
    return r.out;
  }

  // The package's status and version as dpkg-query reports them; empty
  // when dpkg knows no package of that name.
  std::string package_state() {
    const Ran r =
        run({"/usr/bin/dpkg-query", "--show", "--showformat=${Status} ${Version}", "morvane"},
            scratch());
    return r.status == 0 ? r.out : "";
  }

  // Starts the installed program the way its service does: in its working
  // directory, as root, without arguments. It runs until `until` shows in
  // its log, then is ended with SIGTERM. Its standard output.
  std::string start_until(const std::string& until) {
    const fs::path out = scratch() / "main.out", err = scratch() / "main.err";
    Strings env = testsupport::base_environment(scratch());
    Child child({(kInstallDir / "main").string()}, kWorkDir, out, err, env);
    const bool seen = testsupport::wait_for([&] { return contains(read_file(kLog), until); }, 90s);
    EXPECT_TRUE(seen) << "never saw " << until << " in the log:\n"
                      << tail(read_file(kLog)) << tail(read_file(err));
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(60s), 0) << tail(read_file(err));
    return read_file(out);
  }

  bool inside_ = false;
  fs::path prepared_;
  TempDir dir_;
};

// What lies at a path: a file or directory with its mode, or a link with its
// target.
struct Entry {
  fs::path path;
  char kind;           // 'f' file, 'd' directory, 'l' symbolic link
  unsigned mode;       // files and directories
  const char* target;  // links
};

void expect_entries(const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.path.string());
    struct stat st {};
    ASSERT_EQ(::lstat(e.path.c_str(), &st), 0) << "missing";
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    switch (e.kind) {
      case 'l':
        ASSERT_TRUE(S_ISLNK(st.st_mode)) << "not a link";
        EXPECT_EQ(fs::read_symlink(e.path).string(), e.target);
        break;
      case 'd':
        ASSERT_TRUE(S_ISDIR(st.st_mode)) << "not a directory";
        EXPECT_EQ(octal(st.st_mode & 07777), octal(e.mode));
        break;
      default:
        ASSERT_TRUE(S_ISREG(st.st_mode)) << "not a regular file";
        EXPECT_EQ(octal(st.st_mode & 07777), octal(e.mode));
    }
  }
}

void expect_absent(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path << " is still there";
  }
}

std::vector<Entry> installed_entries() {
  std::vector<Entry> entries = {
      {kReleaseDir, 'd', 0755, nullptr},
      {kReleaseDir / "main", 'f', 0755, nullptr},
      {kReleaseDir / "morvane_linux_64", 'f', 0755, nullptr},
      {kReleaseDir / "root.json", 'f', 0644, nullptr},
      {kReleaseDir / "version", 'f', 0644, nullptr},
      {kInstallDir, 'd', 0755, nullptr},
      {kInstallDir / "main", 'f', 0755, nullptr},
      {kInstallDir / "morvane_linux_64", 'f', 0755, nullptr},
      {kInstallDir / "root.json", 'f', 0644, nullptr},
      {kInstallDir / "version", 'f', 0644, nullptr},
      {kInstallDir / "deployment.json", 'l', 0, "/etc/morvane/deployment.json"},
      {kWorkDir, 'd', 0755, nullptr},
      {kWorkDir / "morvane_linux_64", 'l', 0, "/opt/Morvane/morvane_linux_64"},
      {"/var/lib/morvane/config.json", 'l', 0, "/etc/morvane/config.json"},
      {"/var/lib/morvane/backup.log", 'l', 0, "/var/log/morvane/backup.log"},
      {"/var/log/morvane", 'd', 0750, nullptr},
      {kConfig, 'f', 0600, nullptr},
      {kDeployment, 'f', 0600, nullptr},
      {"/etc/logrotate.d/morvane", 'f', 0644, nullptr},
  };
  if (fs::exists(fs::path(kSourceDir) / "deploy" / "morvane.service")) {
    entries.push_back({"/lib/systemd/system/morvane.service", 'f', 0644, nullptr});
  }
  if (fs::exists(fs::path(kSourceDir) / "deploy" / "morvane.desktop")) {
    entries.push_back({"/etc/xdg/autostart/morvane.desktop", 'f', 0644, nullptr});
  }
  return entries;
}

// Whether the install directory holds the files of the release tree `tree`.
void expect_release(const fs::path& tree) {
  for (const fs::directory_entry& e : fs::directory_iterator(tree)) {
    SCOPED_TRACE(e.path().filename().string());
    ASSERT_TRUE(fs::is_regular_file(kInstallDir / e.path().filename())) << "missing";
    EXPECT_TRUE(read_file(kInstallDir / e.path().filename()) == read_file(e.path()))
        << "not the file of " << tree;
  }
}

// Puts the release tree `tree` into the install directory the way the update
// script does: each top-level entry copied under a temporary name beside the
// old one and renamed over it, the program and then its version last.
void self_update(const fs::path& tree) {
  fs::create_directories(kInstallDir);
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(tree)) {
    names.push_back(e.path().filename().string());
  }
  const auto rank = [](const std::string& name) {
    return name == "version" ? 2 : name == "main" ? 1 : 0;
  };
  std::sort(names.begin(), names.end(),
            [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  for (const std::string& name : names) {
    const fs::path tmp = kInstallDir / ("." + name + ".new");
    fs::copy_file(tree / name, tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, kInstallDir / name);
  }
}

// The development update repository whose root.json the package ships.
fs::path development_root() {
  const json settings =
      json::parse(read_file(fs::path(kSourceDir) / "deploy" / "repo_settings.json"));
  return fs::path(kSourceDir) / settings.at("REPO_DIR").get<std::string>() / "metadata" /
         "root.json";
}

TEST_F(DebPackage, InstallsRunsUpgradesAndRemoves) {
  if (!inside_) return;  // the test's own process ran it inside the namespaces
  const fs::path deb = prepared_ / kPackage;
  // ---- Install: the maintainer script copies the shipped release into the
  // install directory.
  dpkg({"--install", deb.string()});
  const std::string version =
      last_line(must_run({"/usr/bin/dpkg-deb", "--field", deb.string(), "Version"}, scratch()));
  EXPECT_EQ(package_state(), "install ok installed " + version);
  expect_entries(installed_entries());
  expect_release(prepared_ / kRelease);
  EXPECT_EQ(read_file(kConfig), read_file(fs::path(kSourceDir) / "deploy" / "config.json"));
  EXPECT_EQ(read_file(kInstallDir / "root.json"), read_file(development_root()));
  EXPECT_TRUE(
      contains(must_run({"/opt/Morvane/morvane_linux_64", "version"}, scratch()), "restic 0.18.0"));
  EXPECT_EQ(dpkg({"--verify", "morvane"}), "");
  const std::string conffiles = must_run(
      {"/usr/bin/dpkg-query", "--show", "--showformat=${Conffiles}", "morvane"}, scratch());
  for (const char* conffile :
       {"/etc/morvane/config.json", "/etc/morvane/deployment.json", "/etc/logrotate.d/morvane"}) {
    EXPECT_TRUE(contains(conffiles, conffile)) << conffile << " is no conffile:\n" << conffiles;
  }

  // ---- The first start, with the shipped example: it finds its
  // configuration and log through the links; the example's entry has no
  // password yet and gets no job, which the log says. Both files are the
  // owner's only: no other warning.
  std::string out = start_until("RESTIC_PASSWORD: is null\n");
  EXPECT_EQ(out.substr(0, out.find('\n')), "/opt/Morvane/app");
  EXPECT_TRUE(contains(read_file(kLog), "ERROR:app:Repo Server hat ungültige Konfiguration.\n"))
      << read_file(kLog);
  const std::string no_entry = "WARNING:app:kein gültiges Repo; es wird nichts gesichert\n";
  std::string log_text = read_file(kLog);
  EXPECT_TRUE(contains(log_text, no_entry)) << log_text;
  if (const std::size_t at = log_text.find(no_entry); at != std::string::npos) {
    log_text.erase(at, no_entry.size());
  }
  EXPECT_FALSE(contains(log_text, "WARNING:")) << log_text;

  // ---- A real configuration, written the careless way (readable by all),
  // with the deployment settings readable by the group: the program warns
  // about both and backs up with the shipped engine through the link.
  const fs::path data = scratch() / "data", repo = scratch() / "restic-repo";
  fs::create_directories(data);
  write_file(data / "letter.txt", "Sehr geehrte Damen und Herren\n");
  testsupport::restic({"init", "-r", repo.string()}, kPassword, scratch());
  const json entry = {{"REPO_NAME", "Server"},    {"REPO_URL", repo.string()},
                      {"REPO_BACKEND", "LOCAL"},  {"FILES_TO_BACKUP", data.string()},
                      {"EXCLUDE_FILES", "*.tmp"}, {"RESTIC_PASSWORD", kPassword},
                      {"RESTIC_PACK_SIZE", "16"}, {"BACKUP_INTERVAL", 60}};
  const std::string admin_config =
      json{{"LOG_LEVEL", "DEBUG"}, {"REPOSITORIES", json::array({entry})}}.dump(2);
  write_file(kConfig, admin_config);
  fs::permissions(kConfig, fs::perms(0644));
  fs::permissions(kDeployment, fs::perms(0640));
  start_until("INFO:root:Backupprozess beendet");
  const std::string log = read_file(kLog);
  EXPECT_TRUE(contains(log,
                       "WARNING:app:Datei mit Passwörtern ist für andere lesbar: ../config.json\n"
                       "  ../config.json can be read by group and others;"))
      << log;
  EXPECT_TRUE(contains(log,
                       "WARNING:app:Datei mit Passwörtern ist für andere lesbar: "
                       "/opt/Morvane/deployment.json\n"
                       "  /opt/Morvane/deployment.json can be read by group;"))
      << log;
  EXPECT_FALSE(contains(log, kPassword));
  const json snapshots = json::parse(
      testsupport::restic({"snapshots", "--json", "-r", repo.string()}, kPassword, scratch()));
  EXPECT_EQ(snapshots.size(), 1u) << snapshots.dump();
  fs::permissions(kConfig, fs::perms(0600));
  fs::permissions(kDeployment, fs::perms(0600));
  // What the update searches leave in the install directory, and a
  // self-update to a newer release: no file of the package changes.
  fs::create_directories(kCachedRoot.parent_path());
  fs::copy_file(kInstallDir / "root.json", kCachedRoot);
  self_update(prepared_ / kNewerRelease);
  const std::string only_the_config = "??5?????? c /etc/morvane/config.json\n";
  EXPECT_EQ(dpkg({"--verify", "morvane"}), only_the_config);

  // ---- Upgrade to a later package of the same release: the package's files
  // are replaced; the newer release in the install directory, the admin's
  // configuration, the log and the update cache stay.
  dpkg({"--install", (prepared_ / kUpgradePackage).string()});
  EXPECT_EQ(package_state(), "install ok installed " + version + "+1");
  expect_entries(installed_entries());
  expect_release(prepared_ / kNewerRelease);
  EXPECT_EQ(read_file("/usr/share/doc/morvane/admin.md"), kUpgradeMarker);
  EXPECT_EQ(dpkg({"--verify", "morvane"}), only_the_config);
  EXPECT_EQ(read_file(kConfig), admin_config);
  EXPECT_EQ(read_file(kLog), log);
  EXPECT_TRUE(fs::is_regular_file(kCachedRoot));

  // ---- The log's rotation, while the program keeps its log open: the
  // records after it go to the start of the truncated file.
  {
    const fs::path main_out = scratch() / "main.out", main_err = scratch() / "main.err";
    Child program({(kInstallDir / "main").string()}, kWorkDir, main_out, main_err,
                  testsupport::base_environment(scratch()));
    const std::string done = "INFO:root:Backupprozess beendet";
    ASSERT_TRUE(testsupport::wait_for(
        [&] { return contains(read_file(kLog).substr(log.size()), done); }, 90s))
        << tail(read_file(kLog));
    // The program that runs is the newer release's.
    EXPECT_TRUE(contains(read_file(main_err), "INFO:main:Morvane " + kNewerVersion + "\n"))
        << read_file(main_err);
    must_run({"/usr/sbin/logrotate", "--force", "--state", (scratch() / "logrotate.state").string(),
              "/etc/logrotate.d/morvane"},
             scratch());
    EXPECT_TRUE(contains(read_file("/var/log/morvane/backup.log.1").substr(log.size()), done));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(60s), 0);
    // Records after the rotation (the report mail's failure, the end) start
    // the file: nothing of the copied part, no hole of zero bytes before them.
    const std::string after = read_file(kLog);
    EXPECT_FALSE(contains(after, done)) << after;
    ASSERT_FALSE(testsupport::record_lines(after).empty()) << after;
    EXPECT_EQ(testsupport::split_lines(after).front(), testsupport::record_lines(after).front());
  }

  // ---- Removal: the program goes, whichever release is in place, and with
  // it an update's leftovers (its script, the release it replaced); the
  // configuration, the log and the update cache stay.
  write_file(kInstallDir / "update_and_restart.sh", "#!/bin/bash\n");
  fs::create_directories(kInstallDir / "previous");
  fs::copy_file(prepared_ / kRelease / "main", kInstallDir / "previous" / "main");
  dpkg({"--remove", "morvane"});
  EXPECT_EQ(package_state(), "deinstall ok config-files " + version + "+1");
  EXPECT_EQ(testsupport::names_in(kInstallDir), std::set<std::string>{"update_cache"});
  expect_absent({kReleaseDir, kWorkDir, "/var/lib/morvane/config.json",
                 "/var/lib/morvane/backup.log", "/usr/share/doc/morvane"});
  expect_entries({{kConfig, 'f', 0600, nullptr},
                  {kDeployment, 'f', 0600, nullptr},
                  {"/etc/logrotate.d/morvane", 'f', 0644, nullptr}});
  EXPECT_EQ(read_file(kConfig), admin_config);
  EXPECT_TRUE(fs::is_regular_file(kLog));
  EXPECT_TRUE(fs::is_regular_file("/var/log/morvane/backup.log.1"));
  EXPECT_TRUE(fs::is_regular_file(kCachedRoot));

  // ---- Purge: nothing of it is left.
  dpkg({"--purge", "morvane"});
  EXPECT_EQ(package_state(), "");
  expect_absent({"/etc/morvane", "/etc/logrotate.d/morvane", "/var/log/morvane", "/var/lib/morvane",
                 kInstallDir});

  // ---- A newer package over the older release an update put in place (of
  // a package of an earlier layout, say) replaces it. Its first copy is cut
  // short inside the program's, by a cp that writes part of it and fails:
  // the old program stays whole and, its release still older, is replaced
  // when dpkg configures the package again.
  self_update(prepared_ / kRelease);
  const fs::path cp = "/usr/local/bin/cp";
  write_file(cp,
             "#!/bin/sh\n"
             "for last; do :; done\n"
             "case \"$last\" in\n"
             "  */.main.dpkg-new) head -c 4096 /usr/lib/morvane/main > \"$last\"; exit 1 ;;\n"
             "esac\n"
             "exec /bin/cp \"$@\"\n");
  fs::permissions(cp, fs::perms(0755));
  const fs::path newer = prepared_ / kNewerPackage;
  EXPECT_NE(run({"/usr/bin/dpkg", "--install", newer.string()}, scratch()).status, 0);
  EXPECT_EQ(package_state(), "install ok half-configured " + kNewerVersion);
  expect_release(prepared_ / kRelease);
  fs::remove(cp);
  dpkg({"--configure", "morvane"});
  EXPECT_EQ(package_state(), "install ok installed " + kNewerVersion);
  expect_entries(installed_entries());
  expect_release(prepared_ / kNewerRelease);
  EXPECT_EQ(dpkg({"--verify", "morvane"}), "");
}

}  // namespace
