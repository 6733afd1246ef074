#include "release/version.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace release {
namespace {

TEST(Version, OrdersReleasesAndPreReleases) {
  const std::vector<std::string> ascending = {
      "0.9",   "1.0a1", "1.0a2", "1.0b1", "1.0rc1", "1.0rc2", "1.0",
      "1.0.1", "1.1",   "7.0",   "7.1a1", "7.1a10", "7.1b2",  "7.1rc1",
      "7.1",   "7.1.1", "7.2",   "7.10",  "7.10.1", "8",      "10.0",
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
    const Version lower = Version::parse(ascending[i]);
    const Version higher = Version::parse(ascending[i + 1]);
    EXPECT_LT(lower, higher);
    EXPECT_GT(higher, lower);
    EXPECT_NE(lower, higher);
  }
}

TEST(Version, NormalisesLikePep440) {
  struct Case {
    const char* text;
    const char* normal;
    bool pre;
  };
  const Case cases[] = {
      {"7.1", "7.1", false},           {"v7.1", "7.1", false},      {" 7.1\n", "7.1", false},
      {"07.01", "7.1", false},         {"7.1a1", "7.1a1", true},    {"7.1alpha1", "7.1a1", true},
      {"7.1.alpha.1", "7.1a1", true},  {"7.1-a-1", "7.1a1", true},  {"7.1_beta_2", "7.1b2", true},
      {"7.1B2", "7.1b2", true},        {"7.1c1", "7.1rc1", true},   {"7.1pre1", "7.1rc1", true},
      {"7.1preview1", "7.1rc1", true}, {"7.1-RC1", "7.1rc1", true}, {"7.1rc", "7.1rc0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Version v = Version::parse(c.text);
    EXPECT_EQ(v.str(), c.normal);
    EXPECT_EQ(v.is_prerelease(), c.pre);
    EXPECT_EQ(v, Version::parse(c.normal));
  }
}

TEST(Version, TrailingZerosDoNotCount) {
  EXPECT_EQ(Version::parse("7.0"), Version::parse("7.0.0"));
  EXPECT_EQ(Version::parse("7"), Version::parse("7.0"));
  EXPECT_EQ(Version::parse("7.1rc1"), Version::parse("7.1.0rc1"));
  EXPECT_EQ(Version::parse("7.0.0").str(), "7.0.0");
}

TEST(Version, RefusesWhatIsNotAReleaseVersion) {
  for (const char* text :
       {"", "v", "7.", ".7", "7..1", "7.1.", "7.1x", "7.1a1b1", "7.1rc-", "7.1.post1", "7.1.dev1",
        "7.1+local", "1!7.1", "7 1", "7.1a1 x", "99999999999999999999.1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Version::try_parse(text).has_value());
    EXPECT_THROW((void)Version::parse(text), std::invalid_argument);
  }
}

TEST(ReleaseTargetName, ReadsTheVersionOfThisApplicationsArchives) {
  struct Case {
    const char* name;
    const char* version;  // nullptr: not a release of "morvane"
  };
  const Case cases[] = {
      {"morvane-7.1.tar.gz", "7.1"},        {"morvane-7.1rc1.tar.gz", "7.1rc1"},
      {"morvane-7.1-rc1.tar.gz", "7.1rc1"}, {"morvane-7.1.tar", nullptr},
      {"morvane-7.1.zip", nullptr},         {"morvane-.tar.gz", nullptr},
      {"morvane7.1.tar.gz", nullptr},       {"other-7.1.tar.gz", nullptr},
      {"morvane-tray-7.1.tar.gz", nullptr}, {"morvane- 7.1.tar.gz", nullptr},
      {"dir/morvane-7.1.tar.gz", nullptr},  {"Morvane-7.1.tar.gz", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto version = parse_release_target_name(c.name, "morvane");
    if (c.version == nullptr) {
      EXPECT_FALSE(version.has_value());
    } else {
      ASSERT_TRUE(version.has_value());
      EXPECT_EQ(version->str(), c.version);
    }
  }
  EXPECT_EQ(parse_release_target_name("my-app-2.0.tar.gz", "my-app")->str(), "2.0");
}

}  // namespace
}  // namespace release
