#pragma once

// Canonical JSON as TUF signs it (the OLPC form used by securesystemslib):
// object keys sorted by their UTF-8 bytes, no insignificant whitespace, strings
// with only '"' and '\' escaped and every other character written as its raw
// UTF-8 bytes, integers only. Pure function; thread-safe.

#include <string>

#include <nlohmann/json.hpp>

namespace tuf {

// Throws MetadataFormatError for a floating-point number anywhere in `value`.
[[nodiscard]] std::string canonical_json(const nlohmann::json& value);

}  // namespace tuf
