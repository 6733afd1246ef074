#include "tools/morvane-check/key_match.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/backup/backup.h"
#include "proc/process.h"

namespace morvane_check {
namespace {

TEST(NearestKey, SuggestsTheKeyATypingErrorMissed) {
  const struct {
    const char* key;
    std::span<const std::string_view> candidates;
    const char* expected;  // nullptr: no suggestion
  } cases[] = {
      {"REPO_URI", entry_key_names(), "REPO_URL"},
      {"RESTIC_PASWORD", entry_key_names(), "RESTIC_PASSWORD"},
      {"RESITC_PASSWORD", entry_key_names(), "RESTIC_PASSWORD"},  // two letters swapped
      {"repo_url", entry_key_names(), "REPO_URL"},                // case only
      {"BACKUP_INTERVALL", entry_key_names(), "BACKUP_INTERVAL"},
      {"REST_USR", entry_key_names(), "REST_USER"},
      {"AWS_SECRET_KEY", entry_key_names(), nullptr},  // too far from AWS_SECRET_ACCESS_KEY
      {"EXCLUDE", entry_key_names(), nullptr},
      {"COMMENT", entry_key_names(), nullptr},
      {"URL", entry_key_names(), nullptr},
      {"REPOSITORY", kTopLevelKeys, "REPOSITORIES"},
      {"LOGLEVEL", kTopLevelKeys, "LOG_LEVEL"},
      {"log_level", kTopLevelKeys, "LOG_LEVEL"},
      {"SMTP_SERVER", kDeploymentKeys, "SMTPServer"},
      {"Sender", kDeploymentKeys, "sender"},
      {"UPDATE_CA", kDeploymentKeys, nullptr},
      {"UPDATE_CAFILE", kDeploymentKeys, "UPDATE_CA_FILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto near = nearest_key(c.key, c.candidates);
    if (c.expected == nullptr) {
      EXPECT_FALSE(near.has_value()) << *near;
    } else {
      ASSERT_TRUE(near.has_value());
      EXPECT_EQ(*near, c.expected);
    }
  }
}

TEST(NearestKey, DistanceCountsEachEditOnceAndIgnoresCase) {
  const struct {
    const char* a;
    const char* b;
    std::size_t distance;
  } cases[] = {
      {"", "", 0},
      {"", "ABC", 3},
      {"abc", "ABC", 0},
      {"AB", "BA", 1},
      {"ABCD", "ACBD", 1},
      {"REPO_URI", "REPO_URL", 1},
      {"KITTEN", "SITTING", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(key_distance(c.a, c.b), c.distance);
    EXPECT_EQ(key_distance(c.b, c.a), c.distance);
  }
}

// The catalogue says which keys a backup run needs as strings; the backup
// run's own preparation must agree, for every backend that adds keys.
TEST(EntryKeys, AgreeWithWhatABackupRunReads) {
  for (const char* backend : {"LOCAL", "S3", "REST"}) {
    SCOPED_TRACE(backend);
    nlohmann::json entry = nlohmann::json::object();
    for (const EntryKey& key : kEntryKeys) entry[std::string(key.name)] = "value";
    entry["REPO_BACKEND"] = backend;
    entry["BACKUP_INTERVAL"] = 60;
    const auto prepare = [](const nlohmann::json& repo) {
      (void)app::engine_environment(repo, proc::Environment{});
      (void)app::unlock_command(repo, app::Platform::kLinux);
      (void)app::backup_command(repo, app::Platform::kLinux);
    };
    EXPECT_NO_THROW(prepare(entry));
    for (const EntryKey& key : kEntryKeys) {
      SCOPED_TRACE(std::string(key.name));
      if (key.name == "REPO_BACKEND") continue;
      const bool needed = key.run_needs_string && (key.backend.empty() || key.backend == backend);
      nlohmann::json without = entry;
      without.erase(std::string(key.name));
      nlohmann::json number = entry;
      number[std::string(key.name)] = 16;
      if (needed) {
        EXPECT_THROW(prepare(without), app::BackupError);
        EXPECT_THROW(prepare(number), app::BackupError);
      } else if (key.name != "REPO_NAME") {  // a run names the entry in its errors
        EXPECT_NO_THROW(prepare(without));
        EXPECT_NO_THROW(prepare(number));
      }
    }
  }
}

}  // namespace
}  // namespace morvane_check
