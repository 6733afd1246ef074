#pragma once

// Matching a key that some file holds against the keys the program reads
// (the catalogue in app/config/keys.h), and the nearest known key to a key
// that none reads (a typing error such as REPO_URI for REPO_URL). The program's start-up
// diagnostic and morvane-check both suggest keys by it. Pure; any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "app/config/keys.h"

namespace app {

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

}  // namespace app
