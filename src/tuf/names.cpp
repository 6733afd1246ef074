#include "tuf/names.h"

#include <fmt/format.h>

#include "tuf/errors.h"

namespace tuf {
namespace {

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    if (is_unreserved(c)) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
}

void refuse_empty(std::string_view name, const char* what) {
  if (name.empty()) {
    throw RepositoryError(fmt::format("an empty {} cannot be used as a file name", what));
  }
}

// "." and "..", as a name of their own, mean a directory in a path and in a
// URL; their dots are encoded instead. quote() never writes "%2E", so no
// other name is encoded the same.
bool is_dot_name(std::string_view name) {
  return name == "." || name == "..";
}

void append_dots_encoded(std::string& out, std::string_view dots) {
  for (std::size_t i = 0; i < dots.size(); ++i) out += "%2E";
}

void append_url_segment(std::string& out, std::string_view segment) {
  if (is_dot_name(segment)) {
    append_dots_encoded(out, segment);
  } else {
    append_quoted(out, segment);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_quoted(out, text);
  return out;
}

std::string metadata_file_name(std::string_view role) {
  refuse_empty(role, "role name");
  return quote(role) + ".json";
}

std::string versioned_metadata_path(std::uint64_t version, std::string_view role) {
  refuse_empty(role, "role name");
  return fmt::format("{}.{}.json", version, quote(role));
}

std::string target_url_path(std::string_view target_path, std::string_view hash_prefix) {
  refuse_empty(target_path, "target path");
  const std::size_t slash = target_path.rfind('/');
  const std::string_view directory =
      slash == std::string_view::npos ? std::string_view() : target_path.substr(0, slash + 1);
  const std::string_view basename =
      slash == std::string_view::npos ? target_path : target_path.substr(slash + 1);

  std::string out;
  std::string_view rest = directory;  // every segment ends with its '/'
  while (!rest.empty()) {
    const std::size_t end = rest.find('/');
    append_url_segment(out, rest.substr(0, end));
    out += '/';
    rest.remove_prefix(end + 1);
  }
  if (hash_prefix.empty()) {
    append_url_segment(out, basename);
  } else {
    append_quoted(out, hash_prefix);
    out += '.';
    append_quoted(out, basename);
  }
  return out;
}

std::string target_file_name(std::string_view target_path) {
  refuse_empty(target_path, "target path");
  if (!is_dot_name(target_path)) return quote(target_path);
  std::string out;
  append_dots_encoded(out, target_path);
  return out;
}

}  // namespace tuf
