#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/config/deployment.h"
#include "app/config/identity.h"
#include "app/config/settings.h"
#include "app/update/update.h"

namespace app {
namespace {

Layout linux_layout() {
  Layout l;
  l.INSTALL_DIR = "/opt/Morvane";
  l.UPDATE_CACHE_DIR = "/opt/Morvane/update_cache";
  l.METADATA_DIR = "/opt/Morvane/update_cache/metadata";
  l.TARGET_DIR = "/opt/Morvane/update_cache/targets";
  l.TRUSTED_ROOT_SRC = "/opt/Morvane/root.json";
  l.TRUSTED_ROOT_DST = "/opt/Morvane/update_cache/metadata/root.json";
  return l;
}

TEST(UpdateSearchSettings, TakeTheLayoutAndTheUpdateServerOfTheDeployment) {
  const UpdateServerSettings server{"updates.example.org:8443", "/etc/morvane/update-ca.pem"};
  const auto before = std::chrono::steady_clock::now();
  const UpdateSearchSettings s =
      update_search_settings(linux_layout(), server, Platform::kLinux, kStartupSearchTimeLimit);
  const auto after = std::chrono::steady_clock::now();

  EXPECT_EQ(s.install_dir, "/opt/Morvane");
  EXPECT_EQ(s.metadata_dir, "/opt/Morvane/update_cache/metadata");
  EXPECT_EQ(s.target_dir, "/opt/Morvane/update_cache/targets");
  EXPECT_EQ(s.trusted_root_src, "/opt/Morvane/root.json");
  EXPECT_EQ(s.trusted_root_dst, "/opt/Morvane/update_cache/metadata/root.json");
  EXPECT_EQ(s.metadata_base_url, "https://updates.example.org:8443/morvane/linux/metadata/");
  EXPECT_EQ(s.target_base_url, "https://updates.example.org:8443/morvane/linux/targets/");
  EXPECT_EQ(s.app_name, "Morvane");
  EXPECT_EQ(s.app_version, APP_VERSION);
  EXPECT_EQ(s.fetcher.ca_file, "/etc/morvane/update-ca.pem");
  ASSERT_TRUE(s.fetcher.deadline.has_value());
  EXPECT_GE(*s.fetcher.deadline, before + kStartupSearchTimeLimit);
  EXPECT_LE(*s.fetcher.deadline, after + kStartupSearchTimeLimit);
  EXPECT_EQ(s.fetcher.deadline_name, "the update search's time limit of 120 seconds");
  EXPECT_TRUE(static_cast<bool>(s.installer_for));

  const UpdateSearchSettings windows = update_search_settings(
      linux_layout(), {"updates.example.org", ""}, Platform::kWindows, kScheduledSearchTimeLimit);
  EXPECT_EQ(windows.metadata_base_url, "https://updates.example.org/morvane/windows/metadata/");
  EXPECT_EQ(windows.target_base_url, "https://updates.example.org/morvane/windows/targets/");
  EXPECT_EQ(windows.fetcher.ca_file, "");
  EXPECT_EQ(windows.fetcher.deadline_name, "the update search's time limit of 2400 seconds");
}

TEST(UpdateSearchSettings, ThePackagedProgramOnWindowsSearchesBelowProgramFilesAndProgramData) {
  // The layout a packaged program computes on Windows, with the values of
  // its environment, as the search takes it.
  LayoutInputs inputs;
  inputs.os = Platform::kWindows;
  inputs.frozen = true;
  inputs.executable_path = R"(D:\Programme\Morvane\main.exe)";
  inputs.environment = [](const std::string& name) -> std::optional<std::string> {
    if (name == "LOCALAPPDATA") return R"(C:\Users\anna\AppData\Local)";
    if (name == "ProgramFiles") return R"(D:\Programme)";
    if (name == "PROGRAMDATA") return R"(E:\Daten)";
    return std::nullopt;
  };
  const UpdateSearchSettings s =
      update_search_settings(compute_layout(inputs), {"updates.example.org", ""},
                             Platform::kWindows, kStartupSearchTimeLimit);
  EXPECT_EQ(s.install_dir, as_path(R"(D:\Programme\Morvane)"));
  EXPECT_EQ(s.metadata_dir, as_path(R"(E:\Daten\Morvane\update_cache\metadata)"));
  EXPECT_EQ(s.target_dir, as_path(R"(E:\Daten\Morvane\update_cache\targets)"));
  EXPECT_EQ(s.trusted_root_src, as_path(R"(D:\Programme\Morvane\root.json)"));
  EXPECT_EQ(s.trusted_root_dst, as_path(R"(E:\Daten\Morvane\update_cache\metadata\root.json)"));
  EXPECT_EQ(s.metadata_base_url, "https://updates.example.org/morvane/windows/metadata/");
  EXPECT_EQ(s.target_base_url, "https://updates.example.org/morvane/windows/targets/");
}

TEST(UpdateSearchSettings, APlatformWithoutUpdateEndpointsHasNoSearch) {
  for (const Platform os : {Platform::kMac, Platform::kOther}) {
    try {
      (void)update_search_settings(linux_layout(), {"updates.example.org", ""}, os,
                                   kScheduledSearchTimeLimit);
      ADD_FAILURE() << "no error";
    } catch (const UpdateError& e) {
      EXPECT_STREQ(e.what(), "there is no update server for this platform");
    }
  }
}

TEST(Install, LinuxAndWindowsHaveAnInstaller) {
  EXPECT_EQ(static_cast<bool>(install()), ON_LINUX || ON_WINDOWS);
}

}  // namespace
}  // namespace app
