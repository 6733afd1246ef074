#include "tuf/canonical_json.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "tuf/errors.h"

namespace tuf {
namespace {

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Byte order of the UTF-8 encoding, independent of the signedness of char.
bool utf8_less(const std::string* a, const std::string* b) {
  return std::lexicographical_compare(
      a->begin(), a->end(), b->begin(), b->end(),
      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

void append(std::string& out, const nlohmann::json& value) {
  using value_t = nlohmann::json::value_t;
  switch (value.type()) {
    case value_t::null:
      out += "null";
      return;
    case value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case value_t::number_float:
      throw MetadataFormatError("canonical JSON allows integers only, found " + value.dump());
    case value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append(out, element);
      }
      out.push_back(']');
      return;
    }
    case value_t::object: {
      std::vector<std::pair<const std::string*, const nlohmann::json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        members.emplace_back(&it.key(), &it.value());
      }
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return utf8_less(a.first, b.first); });
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, *key);
        out.push_back(':');
        append(out, *member);
      }
      out.push_back('}');
      return;
    }
    case value_t::binary:
    case value_t::discarded:
      break;
  }
  throw MetadataFormatError("value has no canonical JSON form");
}

}  // namespace

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace tuf
