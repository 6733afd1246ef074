#include "json/bounded_json.h"

#include <fmt/format.h>

namespace bounded_json {

TooDeepError::TooDeepError(std::size_t max_depth)
    : std::runtime_error(fmt::format("nests lists and objects deeper than {} levels", max_depth)),
      max_depth_(max_depth) {}

}  // namespace bounded_json
