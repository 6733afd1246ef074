#pragma once

// Bounds on JSON that comes from outside (the configuration file, the engine's
// output). nlohmann's parser is iterative, but rendering, comparing and
// copying a value recurse once per level, so a deeply nested document must be
// refused before it is decoded.

#include <cstddef>
#include <string_view>

namespace app {

// Deepest nesting of arrays and objects that the program decodes.
inline constexpr std::size_t kMaxJsonDepth = 512;

// True when `text`, read as JSON, opens more than `max_depth` arrays or
// objects inside one another. Looks only at brackets outside strings; says
// nothing about whether the text is valid JSON.
[[nodiscard]] bool json_nesting_exceeds(std::string_view text,
                                        std::size_t max_depth = kMaxJsonDepth);

}  // namespace app
