#pragma once

// File names and URL paths made from names that metadata gives (role names,
// target paths). A hostile repository chooses these names freely, so every
// byte outside the unreserved URL set [A-Za-z0-9-._~] is percent-encoded:
// "../x", "/x", "%2F", "?", "#" or a NUL byte can neither leave the directory
// a file is written to nor change the meaning of a request URL. Encoding is
// one to one, so different names never share a file. Pure functions;
// thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

namespace tuf {

// Every byte except A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex); '/' included.
[[nodiscard]] std::string quote(std::string_view text);

// "<quoted role>.json": where a role's metadata is kept locally, and its
// unversioned URL path ("timestamp.json"). Always one ordinary file name,
// also for the roles "." and ".." ("..json", "...json"). Throws
// RepositoryError for an empty role name.
[[nodiscard]] std::string metadata_file_name(std::string_view role);

// "<version>.<quoted role>.json", the URL path of a versioned metadata file
// relative to the metadata base URL. Throws RepositoryError for an empty role
// name.
[[nodiscard]] std::string versioned_metadata_path(std::uint64_t version, std::string_view role);

// The URL path of a target relative to the target base URL. Each
// '/'-separated segment of `target_path` is quoted on its own and the '/'
// between them is kept; with a non-empty `hash_prefix` (consistent
// snapshots) the last segment becomes "<hash_prefix>.<basename>" (TUF 1.0
// section 5.7.3). A segment "." or ".." has its dots encoded as %2E, so that
// no dot segment moves the request out of the target base URL. Throws
// RepositoryError for an empty target path.
[[nodiscard]] std::string target_url_path(std::string_view target_path,
                                          std::string_view hash_prefix);

// The local file name of a target: the whole target path quoted, '/'
// included, so that one target path always maps to one file name directly in
// the target directory. The target paths "." and ".." become "%2E" and
// "%2E%2E", never a name of the directory itself or its parent. Throws
// RepositoryError for an empty target path.
[[nodiscard]] std::string target_file_name(std::string_view target_path);

}  // namespace tuf
