#include "release/version.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <utility>

namespace release {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_separator(char c) {
  return c == '.' || c == '-' || c == '_';
}

// Reads a run of digits at `pos`; false when there is none or it overflows.
bool read_number(std::string_view text, std::size_t& pos, std::uint64_t& out) {
  if (pos >= text.size() || !is_digit(text[pos])) return false;
  out = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    out = out * 10 + digit;
    ++pos;
  }
  return true;
}

// Longer spellings first so that "alpha" is not read as "a" + "lpha".
constexpr std::array<std::pair<std::string_view, Version::PreKind>, 8> kPreSpellings = {{
    {"alpha", Version::PreKind::kAlpha},
    {"beta", Version::PreKind::kBeta},
    {"preview", Version::PreKind::kReleaseCandidate},
    {"pre", Version::PreKind::kReleaseCandidate},
    {"rc", Version::PreKind::kReleaseCandidate},
    {"a", Version::PreKind::kAlpha},
    {"b", Version::PreKind::kBeta},
    {"c", Version::PreKind::kReleaseCandidate},
}};

std::vector<std::uint64_t> without_trailing_zeros(std::vector<std::uint64_t> release) {
  while (!release.empty() && release.back() == 0) release.pop_back();
  return release;
}

}  // namespace

std::optional<Version> Version::try_parse(std::string_view raw) {
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t' || raw.front() == '\n')) {
    raw.remove_prefix(1);
  }
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n')) {
    raw.remove_suffix(1);
  }
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) text.push_back(lower(c));

  std::size_t pos = 0;
  if (pos < text.size() && text[pos] == 'v') ++pos;
  Version version;
  while (true) {
    std::uint64_t part = 0;
    if (!read_number(text, pos, part)) return std::nullopt;
    version.release_.push_back(part);
    if (pos + 1 >= text.size() || text[pos] != '.' || !is_digit(text[pos + 1])) break;
    ++pos;
  }

  if (pos < text.size()) {
    if (is_separator(text[pos])) ++pos;
    const std::string_view rest = std::string_view(text).substr(pos);
    bool found = false;
    for (const auto& [spelling, kind] : kPreSpellings) {
      if (rest.starts_with(spelling)) {
        version.pre_ = PreRelease{kind, 0};
        pos += spelling.size();
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
    if (pos < text.size()) {
      if (is_separator(text[pos])) ++pos;
      if (!read_number(text, pos, version.pre_->number)) return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
  }
  return version;
}

Version Version::parse(std::string_view text) {
  if (auto version = try_parse(text)) return std::move(*version);
  throw std::invalid_argument("not a release version: \"" + std::string(text) + "\"");
}

std::string Version::str() const {
  std::string out;
  for (std::size_t i = 0; i < release_.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(release_[i]);
  }
  if (pre_) {
    switch (pre_->kind) {
      case PreKind::kAlpha:
        out += "a";
        break;
      case PreKind::kBeta:
        out += "b";
        break;
      case PreKind::kReleaseCandidate:
        out += "rc";
        break;
    }
    out += std::to_string(pre_->number);
  }
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto order = without_trailing_zeros(a.release_) <=> without_trailing_zeros(b.release_);
      order != 0) {
    return order;
  }
  // A final release comes after all of its pre-releases.
  if (a.pre_.has_value() != b.pre_.has_value()) {
    return a.pre_.has_value() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (!a.pre_) return std::strong_ordering::equal;
  if (auto order = a.pre_->kind <=> b.pre_->kind; order != 0) return order;
  return a.pre_->number <=> b.pre_->number;
}

std::optional<Version> parse_release_target_name(std::string_view target_name,
                                                 std::string_view app_name) {
  constexpr std::string_view kSuffix = ".tar.gz";
  if (app_name.empty() || !target_name.starts_with(app_name)) return std::nullopt;
  target_name.remove_prefix(app_name.size());
  if (!target_name.starts_with('-') || !target_name.ends_with(kSuffix)) return std::nullopt;
  target_name.remove_prefix(1);
  target_name.remove_suffix(kSuffix.size());
  const bool plain = std::all_of(target_name.begin(), target_name.end(), [](char c) {
    return is_digit(c) || is_separator(c) || (lower(c) >= 'a' && lower(c) <= 'z');
  });
  if (!plain) return std::nullopt;
  return Version::try_parse(target_name);
}

}  // namespace release
