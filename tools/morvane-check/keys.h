#pragma once

// The keys that some part of Morvane reads, from the configuration file and
// from the deployment settings file, and the nearest known key to a key that
// none reads (a typing error such as REPO_URI for REPO_URL). Pure; any thread.

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace morvane_check {

// A key of a repository entry and what a backup run needs of it.
struct EntryKey {
  std::string_view name;
  // Every backup run hands the value to the engine and fails unless it is a
  // string.
  bool run_needs_string;
  // The backend for which a run reads it; empty for every backend.
  std::string_view backend;
};

inline constexpr std::array<EntryKey, 12> kEntryKeys = {{
    {"REPO_NAME", false, ""},
    {"REPO_URL", true, ""},
    {"REPO_BACKEND", false, ""},
    {"FILES_TO_BACKUP", true, ""},
    {"EXCLUDE_FILES", true, ""},
    {"RESTIC_PASSWORD", true, ""},
    {"RESTIC_PACK_SIZE", true, ""},
    {"BACKUP_INTERVAL", false, ""},
    {"AWS_ACCESS_KEY_ID", true, "S3"},
    {"AWS_SECRET_ACCESS_KEY", true, "S3"},
    {"REST_USER", true, "REST"},
    {"REST_PASSWORD", true, "REST"},
}};

inline constexpr std::array<std::string_view, 2> kTopLevelKeys = {"LOG_LEVEL", "REPOSITORIES"};

inline constexpr std::array<std::string_view, 9> kDeploymentKeys = {
    "SMTPServer", "sender",       "destination", "USERNAME",      "PASSWORD",
    "SMTP_PORT",  "SMTP_CA_FILE", "UPDATE_HOST", "UPDATE_CA_FILE"};

// The names of kEntryKeys, in the same order.
[[nodiscard]] std::span<const std::string_view> entry_key_names();

// True when `key` is one of `known`, compared exactly.
[[nodiscard]] bool is_known(std::string_view key, std::span<const std::string_view> known);

// The edit distance between two keys, ignoring case: insertions, deletions,
// substitutions and swaps of two neighbouring characters count one each.
[[nodiscard]] std::size_t key_distance(std::string_view a, std::string_view b);

// The known key that `key` most likely was meant to be: the nearest of
// `candidates` by key_distance, among those near enough for a typing error
// (at most 1 for candidates of up to five characters, 2 up to eleven, 3
// beyond),
// the first in order among equally near ones. A key that differs from a
// candidate only in case gives that candidate.
[[nodiscard]] std::optional<std::string_view> nearest_key(
    std::string_view key, std::span<const std::string_view> candidates);

}  // namespace morvane_check
