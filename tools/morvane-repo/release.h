#pragma once

// Release names and versions as the publisher accepts them. Pure functions;
// thread-safe.
//
// A release is published as the target "Morvane-<version>.tar.gz". Versions
// are PEP 440 final releases and pre-releases, written in their normalised
// spelling so that one version always has one target name: numbers separated
// by dots, optionally followed by "a", "b" or "rc" and a number ("7.0",
// "7.1a1", "7.1rc1", "7.10"), without leading zeros.

#include <optional>
#include <string>
#include <string_view>

#include "release/version.h"

namespace morvane_repo {

inline constexpr std::string_view kAppName = "Morvane";

// The version if `text` is a release version in its normalised spelling;
// nullopt otherwise. Versions are ordered and compared like the update
// client does (release::Version: "7.1" == "7.1.0").
[[nodiscard]] std::optional<release::Version> release_version(std::string_view text);

// Why `text` is not a version release_version() accepts: names the normalised
// spelling when the client would read it as a version.
[[nodiscard]] std::string release_version_problem(std::string_view text);

// "Morvane-<version>.tar.gz".
[[nodiscard]] std::string release_target_name(std::string_view version);

// The version part of a name "Morvane-<version>.tar.gz" (not checked as a
// version), or nullopt for any other name.
[[nodiscard]] std::optional<std::string> version_in_target_name(std::string_view name);

// Why `text` cannot be one entry of a release's change list, or nullopt when
// it can: an entry is one non-empty line of valid UTF-8 without control
// characters.
[[nodiscard]] std::optional<std::string> change_text_problem(std::string_view text);

}  // namespace morvane_repo
