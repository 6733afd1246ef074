#include "tools/morvane-repo/release.h"

#include <cstdint>

namespace morvane_repo {

namespace {

constexpr std::string_view kSuffix = ".tar.gz";

// Length of the UTF-8 sequence starting at `s[i]`, or 0 when it is not a
// valid, shortest-form sequence of a Unicode scalar value.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::optional<release::Version> release_version(std::string_view text) {
  auto version = release::Version::try_parse(text);
  if (!version || version->str() != text) return std::nullopt;
  return version;
}

std::string release_version_problem(std::string_view text) {
  std::string problem = "\"";
  problem += text;
  if (auto version = release::Version::try_parse(text)) {
    problem += "\" is not written in the normalised form ";
    problem += version->str();
  } else {
    problem += "\" is not a release version (such as 7.1, 7.2a1, 7.2b2 or 7.2rc1)";
  }
  return problem;
}

std::string release_target_name(std::string_view version) {
  std::string name(kAppName);
  name += '-';
  name += version;
  name += kSuffix;
  return name;
}

std::optional<std::string> version_in_target_name(std::string_view name) {
  const std::size_t prefix = kAppName.size() + 1;
  if (name.size() <= prefix + kSuffix.size() || !name.starts_with(kAppName) ||
      name[kAppName.size()] != '-' || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  return std::string(name.substr(prefix, name.size() - prefix - kSuffix.size()));
}

std::optional<std::string> change_text_problem(std::string_view text) {
  if (text.empty()) return "is empty";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return "is not valid UTF-8";
    if (len == 1 && (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7F)) {
      return "contains a control character (one line per change)";
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace morvane_repo
