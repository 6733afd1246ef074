#include "app/config/settings.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config/deployment.h"
#include "os/environment.h"
#include "tests/support/capture_stream.h"
#include "tests/support/support_files.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::split_lines;

const std::string kRepoSettings = R"({"REPO_DIR": "bin/update-repository"})";

// The system as compute_layout sees it; records what it was asked.
struct FakeSystem {
  std::map<std::string, std::string> environment;
  std::optional<std::string> home;
  std::map<std::string, std::string> files;

  std::vector<std::string> variables_read;
  std::vector<std::string> files_read;
  int home_asked = 0;

  LayoutInputs inputs(Platform os, bool frozen, std::string executable, std::string source) {
    LayoutInputs in;
    in.os = os;
    in.frozen = frozen;
    in.executable_path = std::move(executable);
    in.source_dir = std::move(source);
    in.update_host = "updates.example.org";
    in.environment = [this](const std::string& name) -> std::optional<std::string> {
      variables_read.push_back(name);
      const auto it = environment.find(name);
      if (it == environment.end()) return std::nullopt;
      return it->second;
    };
    in.home_dir = [this] {
      ++home_asked;
      return home;
    };
    in.read_file = [this](const std::string& path) {
      files_read.push_back(path);
      const auto it = files.find(path);
      if (it == files.end()) throw std::runtime_error("No such file or directory");
      return it->second;
    };
    return in;
  }
};

const std::map<std::string, std::string> kWindowsEnvironment = {
    {"LOCALAPPDATA", R"(C:\Users\anna\AppData\Local)"},
    {"ProgramFiles", R"(C:\Program Files)"},
    {"PROGRAMDATA", R"(C:\ProgramData)"}};

// Every setting of a layout, in the order docs/layout.md lists them.
struct Expected {
  std::string module_dir, dev_dir;
  std::string per_user_data, per_user_programs, per_machine_programs, per_machine_data;
  std::string programs_dir, data_dir;
  std::string install_dir, update_cache_dir, metadata_dir, target_dir;
  std::string metadata_url, target_url;  // empty: no endpoints
  std::string trusted_root_src, trusted_root_dst;
};

TEST(ComputeLayout, EveryPlatformPackagedAndInADevelopmentTree) {
  struct Case {
    const char* name;
    Platform os;
    bool frozen;
    std::string executable, source;
    std::map<std::string, std::string> environment;
    std::optional<std::string> home;
    std::map<std::string, std::string> files;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {"packaged on Linux: the update cache lies inside the install directory",
       Platform::kLinux,
       true,
       "/opt/Morvane/main",
       "",
       {},
       std::nullopt,
       {},
       {"/opt/Morvane/app", "/opt/bin", "/usr/local", "/usr/local", "/opt", "/opt", "/opt", "/opt",
        "/opt/Morvane", "/opt/Morvane/update_cache", "/opt/Morvane/update_cache/metadata",
        "/opt/Morvane/update_cache/targets", "https://updates.example.org/morvane/linux/metadata/",
        "https://updates.example.org/morvane/linux/targets/", "/opt/Morvane/root.json",
        "/opt/Morvane/update_cache/metadata/root.json"}},
      {"packaged on Linux, unpacked somewhere else: the shipped root.json is beside the program",
       Platform::kLinux,
       true,
       "/home/anna/Morvane-7.1/main",
       "",
       {},
       std::nullopt,
       {},
       {"/home/anna/Morvane-7.1/app", "/home/anna/bin", "/usr/local", "/usr/local", "/opt", "/opt",
        "/opt", "/opt", "/opt/Morvane", "/opt/Morvane/update_cache",
        "/opt/Morvane/update_cache/metadata", "/opt/Morvane/update_cache/targets",
        "https://updates.example.org/morvane/linux/metadata/",
        "https://updates.example.org/morvane/linux/targets/", "/home/anna/Morvane-7.1/root.json",
        "/opt/Morvane/update_cache/metadata/root.json"}},
      {"packaged on Windows: programs and data in separate trees, LOCALAPPDATA unused",
       Platform::kWindows,
       true,
       R"(C:\Program Files\Morvane\main.exe)",
       "",
       kWindowsEnvironment,
       std::nullopt,
       {},
       {R"(C:\Program Files\Morvane\app)", R"(C:\Program Files\bin)",
        R"(C:\Users\anna\AppData\Local)", R"(C:\Users\anna\AppData\Local\Programs)",
        R"(C:\Program Files)", R"(C:\ProgramData)", R"(C:\Program Files)", R"(C:\ProgramData)",
        R"(C:\Program Files\Morvane)", R"(C:\ProgramData\Morvane\update_cache)",
        R"(C:\ProgramData\Morvane\update_cache\metadata)",
        R"(C:\ProgramData\Morvane\update_cache\targets)",
        "https://updates.example.org/morvane/windows/metadata/",
        "https://updates.example.org/morvane/windows/targets/",
        R"(C:\Program Files\Morvane\root.json)",
        R"(C:\ProgramData\Morvane\update_cache\metadata\root.json)"}},
      {"packaged on macOS: per-user directories below the home directory, no endpoints",
       Platform::kMac,
       true,
       "/Applications/Morvane/main",
       "",
       {},
       "/Users/anna",
       {},
       {"/Applications/Morvane/app", "/Applications/bin", "/Users/anna/Library",
        "/Users/anna/Applications", "/Applications", "/Library", "/Applications", "/Library",
        "/Applications/Morvane", "/Library/Morvane/update_cache",
        "/Library/Morvane/update_cache/metadata", "/Library/Morvane/update_cache/targets", "", "",
        "/Applications/Morvane/root.json", "/Library/Morvane/update_cache/metadata/root.json"}},
      {"development tree on Linux: everything below DEV_DIR, root.json from REPO_DIR",
       Platform::kLinux,
       false,
       "/home/dev/morvane/build/release/main",
       "/home/dev/morvane",
       {},
       std::nullopt,
       {{"/home/dev/morvane/deploy/repo_settings.json", kRepoSettings}},
       {"/home/dev/morvane/src/app", "/home/dev/morvane/bin", "/usr/local", "/usr/local", "/opt",
        "/opt", "/home/dev/morvane/bin", "/home/dev/morvane/bin", "/home/dev/morvane/bin/Morvane",
        "/home/dev/morvane/bin/Morvane/update_cache",
        "/home/dev/morvane/bin/Morvane/update_cache/metadata",
        "/home/dev/morvane/bin/Morvane/update_cache/targets",
        "https://updates.example.org/morvane/linux/metadata/",
        "https://updates.example.org/morvane/linux/targets/",
        "/home/dev/morvane/bin/update-repository/metadata/root.json",
        "/home/dev/morvane/bin/Morvane/update_cache/metadata/root.json"}},
      {"development tree on Windows: REPO_DIR in the platform's notation",
       Platform::kWindows,
       false,
       R"(C:\src\morvane\build\main.exe)",
       R"(C:\src\morvane)",
       kWindowsEnvironment,
       std::nullopt,
       {{R"(C:\src\morvane\deploy\repo_settings.json)", R"({"REPO_DIR": "keys/repo"})"}},
       {R"(C:\src\morvane\src\app)", R"(C:\src\morvane\bin)", R"(C:\Users\anna\AppData\Local)",
        R"(C:\Users\anna\AppData\Local\Programs)", R"(C:\Program Files)", R"(C:\ProgramData)",
        R"(C:\src\morvane\bin)", R"(C:\src\morvane\bin)", R"(C:\src\morvane\bin\Morvane)",
        R"(C:\src\morvane\bin\Morvane\update_cache)",
        R"(C:\src\morvane\bin\Morvane\update_cache\metadata)",
        R"(C:\src\morvane\bin\Morvane\update_cache\targets)",
        "https://updates.example.org/morvane/windows/metadata/",
        "https://updates.example.org/morvane/windows/targets/",
        R"(C:\src\morvane\keys\repo\metadata\root.json)",
        R"(C:\src\morvane\bin\Morvane\update_cache\metadata\root.json)"}},
      {"development tree at the file system's root",
       Platform::kLinux,
       false,
       "/build/main",
       "/",
       {},
       std::nullopt,
       {{"/deploy/repo_settings.json", kRepoSettings}},
       {"/src/app", "/bin", "/usr/local", "/usr/local", "/opt", "/opt", "/bin", "/bin",
        "/bin/Morvane", "/bin/Morvane/update_cache", "/bin/Morvane/update_cache/metadata",
        "/bin/Morvane/update_cache/targets", "https://updates.example.org/morvane/linux/metadata/",
        "https://updates.example.org/morvane/linux/targets/",
        "/bin/update-repository/metadata/root.json",
        "/bin/Morvane/update_cache/metadata/root.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.environment = c.environment;
    system.home = c.home;
    system.files = c.files;
    const Layout l = compute_layout(system.inputs(c.os, c.frozen, c.executable, c.source));
    const Expected& e = c.expected;
    EXPECT_EQ(l.MODULE_DIR, e.module_dir);
    EXPECT_EQ(l.FROZEN, c.frozen);
    EXPECT_EQ(l.GLOBAL_OR_LOCAL, "GLOBAL");
    EXPECT_EQ(l.DEV_DIR, e.dev_dir);
    EXPECT_EQ(l.PER_USER_DATA_DIR, e.per_user_data);
    EXPECT_EQ(l.PER_USER_PROGRAMS_DIR, e.per_user_programs);
    EXPECT_EQ(l.PER_MACHINE_PROGRAMS_DIR, e.per_machine_programs);
    EXPECT_EQ(l.PER_MACHINE_DATA_DIR, e.per_machine_data);
    EXPECT_EQ(l.PROGRAMS_DIR, e.programs_dir);
    EXPECT_EQ(l.DATA_DIR, e.data_dir);
    EXPECT_EQ(l.INSTALL_DIR, e.install_dir);
    EXPECT_EQ(l.UPDATE_CACHE_DIR, e.update_cache_dir);
    EXPECT_EQ(l.METADATA_DIR, e.metadata_dir);
    EXPECT_EQ(l.TARGET_DIR, e.target_dir);
    EXPECT_EQ(l.endpoints ? l.endpoints->METADATA_BASE_URL : "", e.metadata_url);
    EXPECT_EQ(l.endpoints ? l.endpoints->TARGET_BASE_URL : "", e.target_url);
    EXPECT_EQ(l.TRUSTED_ROOT_SRC, e.trusted_root_src);
    EXPECT_EQ(l.TRUSTED_ROOT_DST, e.trusted_root_dst);
    EXPECT_EQ(module_dir_of(system.inputs(c.os, c.frozen, c.executable, c.source)), e.module_dir);

    // Windows reads its three variables, all of them, in this order; no
    // other platform looks at the environment. The home directory counts on
    // macOS only, the development settings in a development tree only.
    const std::vector<std::string> variables =
        c.os == Platform::kWindows
            ? std::vector<std::string>{"LOCALAPPDATA", "ProgramFiles", "PROGRAMDATA"}
            : std::vector<std::string>{};
    EXPECT_EQ(system.variables_read, variables);
    EXPECT_EQ(system.home_asked, c.os == Platform::kMac ? 1 : 0);
    EXPECT_EQ(system.files_read.size(), c.frozen ? 0u : 1u);
  }
}

TEST(ComputeLayout, WhatStopsTheStart) {
  const std::string dev_file = "/src/m/deploy/repo_settings.json";
  const std::string dev_prefix = "development settings \"" + dev_file + "\": ";
  struct Case {
    const char* name;
    Platform os;
    bool frozen;
    std::map<std::string, std::string> environment;
    std::optional<std::string> home;
    std::optional<std::string> dev_settings;
    std::string message;
    std::vector<std::string> variables_read;
  };
  const auto without = [](const char* name, const char* value = nullptr) {
    std::map<std::string, std::string> environment = kWindowsEnvironment;
    if (value) {
      environment[name] = value;
    } else {
      environment.erase(name);
    }
    return environment;
  };
  const std::vector<std::string> all = {"LOCALAPPDATA", "ProgramFiles", "PROGRAMDATA"};
  const std::vector<Case> cases = {
      {"another platform", Platform::kOther, true, {}, {}, {}, "Unsupported platform", {}},
      {"Windows without LOCALAPPDATA, though no chosen directory uses it",
       Platform::kWindows,
       true,
       without("LOCALAPPDATA"),
       {},
       {},
       "the environment variable \"LOCALAPPDATA\" is not set",
       {"LOCALAPPDATA"}},
      {"Windows without ProgramFiles",
       Platform::kWindows,
       true,
       without("ProgramFiles"),
       {},
       {},
       "the environment variable \"ProgramFiles\" is not set",
       {"LOCALAPPDATA", "ProgramFiles"}},
      {"Windows without PROGRAMDATA",
       Platform::kWindows,
       true,
       without("PROGRAMDATA"),
       {},
       {},
       "the environment variable \"PROGRAMDATA\" is not set",
       all},
      {"Windows with an empty ProgramFiles",
       Platform::kWindows,
       true,
       without("ProgramFiles", ""),
       {},
       {},
       "the environment variable \"ProgramFiles\" is not set",
       {"LOCALAPPDATA", "ProgramFiles"}},
      {"macOS without a home directory",
       Platform::kMac,
       true,
       {},
       std::nullopt,
       {},
       "the user's home directory is unknown",
       {}},
      {"development tree without its settings",
       Platform::kLinux,
       false,
       {},
       {},
       std::nullopt,
       dev_prefix +
           "cannot be read: No such file or directory (a development build needs them; a build "
           "for the release archive is configured with MORVANE_PACKAGED=ON)",
       {}},
      {"development settings that are not JSON",
       Platform::kLinux,
       false,
       {},
       {},
       "REPO_DIR=bin/repo",
       dev_prefix + "is not valid JSON",
       {}},
      {"development settings that are a list",
       Platform::kLinux,
       false,
       {},
       {},
       R"(["bin/repo"])",
       dev_prefix + "does not hold a JSON object",
       {}},
      {"development settings without REPO_DIR",
       Platform::kLinux,
       false,
       {},
       {},
       R"({"REPO": "bin/repo"})",
       dev_prefix + "key \"REPO_DIR\" is missing",
       {}},
      {"REPO_DIR empty",
       Platform::kLinux,
       false,
       {},
       {},
       R"({"REPO_DIR": ""})",
       dev_prefix + "key \"REPO_DIR\" must be a non-empty string",
       {}},
      {"REPO_DIR null",
       Platform::kLinux,
       false,
       {},
       {},
       R"({"REPO_DIR": null})",
       dev_prefix + "key \"REPO_DIR\" must be a non-empty string",
       {}},
      {"REPO_DIR absolute",
       Platform::kLinux,
       false,
       {},
       {},
       R"({"REPO_DIR": "/srv/repo"})",
       dev_prefix + "key \"REPO_DIR\" must be relative to the tree's root",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.environment = c.environment;
    system.home = c.home;
    if (c.dev_settings) system.files[dev_file] = *c.dev_settings;
    const bool windows = c.os == Platform::kWindows;
    const LayoutInputs inputs = system.inputs(
        c.os, c.frozen, windows ? R"(C:\Morvane\main.exe)" : "/opt/Morvane/main", "/src/m");
    try {
      (void)compute_layout(inputs);
      ADD_FAILURE() << "no error";
    } catch (const LayoutError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(system.variables_read, c.variables_read);
    // MODULE_DIR, printed before the failure, needs none of what failed.
    EXPECT_EQ(module_dir_of(inputs), windows    ? R"(C:\Morvane\app)"
                                     : c.frozen ? "/opt/Morvane/app"
                                                : "/src/m/src/app");
  }
}

TEST(UpdateEndpoints, FollowTheHost) {
  const std::optional<UpdateEndpoints> on_linux =
      update_endpoints(Platform::kLinux, "u.example.net");
  ASSERT_TRUE(on_linux);
  EXPECT_EQ(on_linux->METADATA_BASE_URL, "https://u.example.net/morvane/linux/metadata/");
  EXPECT_EQ(on_linux->TARGET_BASE_URL, "https://u.example.net/morvane/linux/targets/");
  const std::optional<UpdateEndpoints> on_windows =
      update_endpoints(Platform::kWindows, "10.0.0.7:8443");
  ASSERT_TRUE(on_windows);
  EXPECT_EQ(on_windows->METADATA_BASE_URL, "https://10.0.0.7:8443/morvane/windows/metadata/");
  EXPECT_EQ(on_windows->TARGET_BASE_URL, "https://10.0.0.7:8443/morvane/windows/targets/");
  EXPECT_FALSE(update_endpoints(Platform::kMac, "u.example.net"));
  EXPECT_FALSE(update_endpoints(Platform::kOther, "u.example.net"));
}

// This test binary is a development build: its layout comes from this source
// tree and the committed development settings.
TEST(EstablishLayout, PrintsModuleDirAndKeepsTheLayout) {
  EXPECT_THROW((void)layout(), std::logic_error);
  testsupport::TempDir dir;
  const fs::path out = dir.path() / "stdout.txt";
  {
    testsupport::CaptureStdout capture(out);
    establish_layout();
  }
  const fs::path tree = fs::canonical(MORVANE_SOURCE_DIR);
  EXPECT_EQ(read_file(out), (tree / "src" / "app").string() + "\n");
  const Layout& l = layout();
  EXPECT_EQ(l.MODULE_DIR, (tree / "src" / "app").string());
  EXPECT_FALSE(l.FROZEN);
  EXPECT_EQ(l.INSTALL_DIR, (tree / "bin" / "Morvane").string());
  EXPECT_EQ(l.TRUSTED_ROOT_SRC,
            (tree / "bin" / "update-repository" / "metadata" / "root.json").string());
  ASSERT_TRUE(l.endpoints);
  const std::string platform = running_platform() == Platform::kWindows ? "windows" : "linux";
  EXPECT_TRUE(l.endpoints->METADATA_BASE_URL.ends_with("/morvane/" + platform + "/metadata/"));
  EXPECT_THROW(establish_layout(), std::logic_error);
}

}  // namespace
}  // namespace app
