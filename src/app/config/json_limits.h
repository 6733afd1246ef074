#pragma once

// The bound on the nesting of JSON that the application reads from outside
// (the configuration file, the deployment and development settings, the
// engine's output), handed to bounded_json::parse (json/bounded_json.h).
// The engine-line reader (app/backup/engine_line.cpp) applies the same bound
// in its own single pass.

#include <cstddef>

namespace app {

// Deepest nesting of arrays and objects that the application decodes.
inline constexpr std::size_t kMaxJsonDepth = 512;

}  // namespace app
