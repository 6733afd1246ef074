#pragma once

// The nesting depth of a decoded JSON value, found without recursion so that
// it also works on values far deeper than the program accepts.

#include <cstddef>
#include <utility>
#include <vector>

namespace fuzz {

// The most arrays and objects that lie inside one another in `value`: 0 for a
// number, string, boolean or null, 1 for [] or {"a": 1}, 2 for [[]].
template <typename Json>
std::size_t nesting_depth(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending = {{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    ++depth;
    if (depth > deepest) deepest = depth;
    for (const Json& child : *node) pending.emplace_back(&child, depth);
  }
  return deepest;
}

}  // namespace fuzz
