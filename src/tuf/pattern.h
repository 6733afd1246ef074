#pragma once

// The path patterns of delegated targets roles (TUF 1.0 section 5.6.7.2,
// "paths"): a pattern matches a target path part by part, and each part as a
// shell glob in the dialect of Python's fnmatch.fnmatchcase, the reference
// implementation's matcher. Pure functions, thread-safe.

#include <string_view>

namespace tuf {

// True when `target_path` matches `pattern` part by part ('/'-separated, the
// same number of parts; so '*' never crosses a '/'), each part by
// match_glob. Case-sensitive.
[[nodiscard]] bool match_path_pattern(std::string_view pattern, std::string_view target_path);

// True when `text` matches the glob `pattern` as fnmatch.fnmatchcase would
// match them as Python strings: over code points of UTF-8 (a byte that
// starts no valid sequence stands for itself), '*' any run of characters
// ('/' included), '?' one character, "[abc]", "[a-z]" and "[!a]" classes (a
// ']' first in a class is literal, a range whose ends are reversed is empty,
// a '[' without its ']' is literal), everything else literal, backslash
// included. Linear in practice, O(|pattern| * |text|) at worst, no
// recursion.
[[nodiscard]] bool match_glob(std::string_view pattern, std::string_view text);

}  // namespace tuf
