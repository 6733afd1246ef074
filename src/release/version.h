#pragma once

// Release versions as Morvane's update repository names them, ordered like
// PEP 440 final releases and pre-releases: N(.N)* optionally followed by a
// pre-release aN, bN or rcN. Spellings PEP 440 normalises are accepted too:
// any case, a leading "v", "alpha"/"beta"/"c"/"pre"/"preview", '.', '-' or '_'
// before the pre-release and before its number, an omitted number (= 0).
// Epochs, post-, dev- and local versions are not release versions here and
// are refused. Order: 7.0 < 7.1a1 < 7.1b2 < 7.1rc1 < 7.1 < 7.10; trailing
// zeros do not count (7.0 == 7.0.0). Plain values; thread-safe.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace release {

// One parsed release version; compares by value, not by spelling.
class Version {
 public:
  enum class PreKind { kAlpha, kBeta, kReleaseCandidate };
  struct PreRelease {
    PreKind kind = PreKind::kAlpha;
    std::uint64_t number = 0;
  };

  // Throws std::invalid_argument naming the text.
  [[nodiscard]] static Version parse(std::string_view text);
  [[nodiscard]] static std::optional<Version> try_parse(std::string_view text);

  [[nodiscard]] const std::vector<std::uint64_t>& release() const { return release_; }
  [[nodiscard]] const std::optional<PreRelease>& pre() const { return pre_; }
  [[nodiscard]] bool is_prerelease() const { return pre_.has_value(); }
  // The normalised form: "7.1rc1", "7.0.0".
  [[nodiscard]] std::string str() const;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  Version() = default;
  std::vector<std::uint64_t> release_;
  std::optional<PreRelease> pre_;
};

// The version in a release target name "{app_name}-{version}.tar.gz"; empty
// when the name has another form or the version does not parse.
[[nodiscard]] std::optional<Version> parse_release_target_name(std::string_view target_name,
                                                               std::string_view app_name);

}  // namespace release
