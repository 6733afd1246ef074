// Canonical JSON, the bytes that TUF signatures cover. The input is parsed as
// JSON the way metadata is (nlohmann's strict parser); text that is no JSON is
// an expected failure, and so is MetadataFormatError for a floating-point
// number. Beyond not crashing, the canonical form is checked against its
// definition:
//   - it parses back to the same value (its raw control characters, which
//     strict JSON refuses, escaped for that);
//   - it is a fixed point: canonicalising the parsed form gives the same bytes;
//   - it holds no insignificant white space outside strings, and no control
//     character other than inside strings, where only '"' and '\' are escaped.

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_target.h"
#include "tuf/canonical_json.h"
#include "tuf/errors.h"

namespace fuzz {
namespace {

using nlohmann::json;

// Walks `text` outside strings and reports whether any white space is there.
bool white_space_outside_strings(std::string_view text) {
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return true;
    }
  }
  return false;
}

// Inside strings only '"' and '\' are escaped: every backslash is followed by
// one of those two.
bool only_quote_and_backslash_escaped(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      if (i + 1 >= text.size() || (text[i + 1] != '"' && text[i + 1] != '\\')) return false;
      ++i;
    }
  }
  return true;
}

}  // namespace

void one_input(std::string_view data) {
  json value;
  try {
    value = json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/true);
  } catch (const json::exception&) {
    return;  // not JSON
  }
  std::string canonical;
  try {
    canonical = tuf::canonical_json(value);
  } catch (const tuf::MetadataFormatError&) {
    return;  // a floating-point number somewhere
  }
  // Control characters stand raw in the canonical form, which strict JSON
  // does not allow: the round trip is checked with them escaped again.
  std::string strict;
  for (char c : canonical) {
    if (static_cast<unsigned char>(c) < 0x20) {
      strict += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      strict += c;
    }
  }
  json again;
  try {
    again = json::parse(strict);
  } catch (const json::exception&) {
    require(false, "the canonical form does not parse as JSON");
  }
  require(again == value, "the canonical form parses to a different value");
  require(tuf::canonical_json(again) == canonical, "canonicalising the canonical form changes it");
  require(!white_space_outside_strings(canonical), "white space outside strings");
  require(only_quote_and_backslash_escaped(canonical),
          "an escape other than \\\" or \\\\ inside a string");
}

}  // namespace fuzz
