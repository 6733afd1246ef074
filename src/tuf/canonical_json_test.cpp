#include "tuf/canonical_json.h"

#include <gtest/gtest.h>

#include <string>

#include "tuf/errors.h"

namespace tuf {
namespace {

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

TEST(CanonicalJson, GoldenVector) {
  const auto value = nlohmann::json::parse(
      R"({"b":1,"a":"x\"y\\z\n\t\u0001\u00e9\ud83d\ude00/","c":[true,false,null,-5,0,{}],)"
      R"("\ue000":1,"\ud83d\ude00":2,"B":3,"":4})");
  EXPECT_EQ(hex(canonical_json(value)),
            "7b22223a342c2242223a332c2261223a22785c22795c5c7a0a0901c3a9f09f98802f222c2262223a"
            "312c2263223a5b747275652c66616c73652c6e756c6c2c2d352c302c7b7d5d2c22ee8080223a312c"
            "22f09f9880223a327d");
}

TEST(CanonicalJson, WritesIntegersOfEveryRangeAndNestedContainers) {
  const auto value = nlohmann::json::parse(
      R"({"z":[[],[{}]],"max":18446744073709551615,"min":-9223372036854775808})");
  EXPECT_EQ(canonical_json(value),
            R"({"max":18446744073709551615,"min":-9223372036854775808,"z":[[],[{}]]})");
}

TEST(CanonicalJson, RejectsFloatsAnywhere) {
  for (const char* text : {"1.0", "[1,2.5]", R"({"a":{"b":1e3}})", R"({"a":-0.0})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW((void)canonical_json(nlohmann::json::parse(text)), MetadataFormatError);
  }
}

}  // namespace
}  // namespace tuf
