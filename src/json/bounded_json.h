#pragma once

// Reading JSON that comes from outside (the configuration file, the
// deployment settings, the engine's output, TUF metadata) with a bound on its
// nesting. nlohmann's parser is iterative, but rendering, comparing, copying
// and walking a value recurse once per level, so a deeply nested document is
// refused while it is read, before it is built: the parser hands every array
// or object it opens to a callback that counts the levels. Pure; any thread.

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bounded_json {

// A document that opens more than `max_depth()` arrays or objects inside one
// another.
class TooDeepError : public std::runtime_error {
 public:
  explicit TooDeepError(std::size_t max_depth);
  [[nodiscard]] std::size_t max_depth() const { return max_depth_; }

 private:
  std::size_t max_depth_;
};

// Decodes `text` as one JSON document of the type `Json` (nlohmann::json or
// nlohmann::ordered_json) in which at most `max_depth` arrays and objects
// are open at once. Throws TooDeepError for deeper nesting, and nlohmann's
// own exceptions (parse_error, out_of_range for a number too large) as
// nlohmann::json::parse does.
template <class Json = nlohmann::json>
[[nodiscard]] Json parse(std::string_view text, std::size_t max_depth) {
  using Event = typename Json::parse_event_t;
  const typename Json::parser_callback_t limit_depth = [max_depth](int depth, Event event, Json&) {
    // `depth` counts the arrays and objects around the one being opened.
    if ((event == Event::object_start || event == Event::array_start) &&
        static_cast<std::size_t>(depth) >= max_depth) {
      throw TooDeepError(max_depth);
    }
    return true;
  };
  return Json::parse(text.begin(), text.end(), limit_depth);
}

}  // namespace bounded_json
