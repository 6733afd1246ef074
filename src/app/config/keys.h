#pragma once

// The catalogue of the keys that some part of the program reads: from the
// configuration file (the top level and each repository entry) and from the
// deployment settings file (the report mail's, the update search's and the
// metrics file's groups). It is the one list: morvane-check warns about keys that are not
// in it and suggests the nearest one that is, and the drift guards of its
// tests tie the entry keys to what a backup run reads. Constants only; any
// thread.

#include <array>
#include <span>
#include <string_view>

namespace app {

// A key of a repository entry and what a backup run needs of it.
struct EntryKey {
  std::string_view name;
  // Every backup run hands the value to the engine and fails unless it is a
  // string.
  bool run_needs_string;
  // The backend for which a run reads it; empty for every backend.
  std::string_view backend;
};

inline constexpr std::array<EntryKey, 17> kEntryKeys = {{
    {"REPO_NAME", false, ""},
    {"REPO_URL", true, ""},
    {"REPO_BACKEND", false, ""},
    {"FILES_TO_BACKUP", true, ""},
    {"EXCLUDE_FILES", true, ""},
    {"RESTIC_PASSWORD", true, ""},
    {"RESTIC_PACK_SIZE", true, ""},
    {"BACKUP_INTERVAL", false, ""},
    {"ALARM_AFTER", false, ""},
    {"AWS_ACCESS_KEY_ID", true, "S3"},
    {"AWS_SECRET_ACCESS_KEY", true, "S3"},
    {"REST_USER", true, "REST"},
    {"REST_PASSWORD", true, "REST"},
    // The repository's upkeep (app/maintenance), all optional; a backup run
    // never reads them.
    {"RETENTION", false, ""},
    {"PRUNE_INTERVAL", false, ""},
    {"CHECK_INTERVAL", false, ""},
    {"CHECK_READ_DATA_SUBSET", false, ""},
}};

// The names of kEntryKeys, in the same order.
[[nodiscard]] std::span<const std::string_view> entry_key_names();

// The keys of an entry's RETENTION object, each a "forget --keep-*" option
// of the engine (app/maintenance/policy.h).
inline constexpr std::array<std::string_view, 7> kRetentionKeys = {
    "KEEP_LAST",    "KEEP_HOURLY", "KEEP_DAILY", "KEEP_WEEKLY",
    "KEEP_MONTHLY", "KEEP_YEARLY", "KEEP_WITHIN"};

// The keys of the configuration file's top level.
inline constexpr std::array<std::string_view, 2> kTopLevelKeys = {"LOG_LEVEL", "REPOSITORIES"};

// Every key of the deployment settings file.
inline constexpr std::array<std::string_view, 10> kDeploymentKeys = {
    "SMTPServer", "sender",       "destination", "USERNAME",       "PASSWORD",
    "SMTP_PORT",  "SMTP_CA_FILE", "UPDATE_HOST", "UPDATE_CA_FILE", "METRICS_DIR"};

// The report mail's group of deployment keys, and those of them that the
// mail cannot be sent without.
inline constexpr std::array<std::string_view, 7> kMailKeys = {
    "SMTPServer", "USERNAME", "PASSWORD", "sender", "destination", "SMTP_PORT", "SMTP_CA_FILE"};
inline constexpr std::array<std::string_view, 5> kRequiredMailKeys = {
    "SMTPServer", "USERNAME", "PASSWORD", "sender", "destination"};

// The update search's group of deployment keys.
inline constexpr std::array<std::string_view, 2> kUpdateKeys = {"UPDATE_HOST", "UPDATE_CA_FILE"};

// The metrics file's deployment key (app/status/metrics.h).
inline constexpr std::array<std::string_view, 1> kMetricsKeys = {"METRICS_DIR"};

}  // namespace app
