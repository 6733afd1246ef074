#include "json/bounded_json.h"

#include <string>

#include <gtest/gtest.h>

namespace bounded_json {
namespace {

std::string nested(std::size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(BoundedJson, TakesNestingUpToTheLimitAndRefusesOneLevelMore) {
  const struct {
    std::string text;
    std::size_t max_depth;
    bool refused;
  } cases[] = {
      {nested(3), 3, false},
      {nested(3, "1"), 3, false},
      {nested(4), 3, true},
      {"{\"a\":{\"b\":[{}]}}", 4, false},
      {"{\"a\":{\"b\":[{}]}}", 3, true},
      {"[\"[[[[[[\"]", 1, false},  // brackets inside strings do not count
      {"7", 0, false},
      {nested(1), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.max_depth));
    if (c.refused) {
      EXPECT_THROW((void)parse(c.text, c.max_depth), TooDeepError);
    } else {
      EXPECT_NO_THROW((void)parse(c.text, c.max_depth));
    }
  }
}

TEST(BoundedJson, SaysHowDeepItMayNestAndLeavesOtherErrorsToTheParser) {
  try {
    (void)parse(nested(100000), 512);
    FAIL() << "not refused";
  } catch (const TooDeepError& e) {
    EXPECT_STREQ(e.what(), "nests lists and objects deeper than 512 levels");
    EXPECT_EQ(e.max_depth(), 512u);
  }
  EXPECT_THROW((void)parse("{\"a\":", 8), nlohmann::json::parse_error);
  EXPECT_THROW((void)parse("1e400", 8), nlohmann::json::out_of_range);
  const nlohmann::ordered_json ordered = parse<nlohmann::ordered_json>("{\"b\":1,\"a\":2}", 1);
  EXPECT_EQ(ordered.dump(), "{\"b\":1,\"a\":2}");
}

}  // namespace
}  // namespace bounded_json
