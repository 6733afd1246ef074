#include "tools/morvane-repo/release.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace morvane_repo {
namespace {

TEST(ReleaseVersion, OnlyTheNormalisedSpellingIsPublished) {
  const std::string not_normal = "\" is not written in the normalised form ";
  const std::string not_version =
      "\" is not a release version (such as 7.1, 7.2a1, 7.2b2 or 7.2rc1)";
  const struct {
    const char* text;
    std::string problem;  // empty: accepted
  } cases[] = {
      {"7", ""},
      {"7.0", ""},
      {"7.10.3", ""},
      {"7.1a1", ""},
      {"7.1b2", ""},
      {"7.1rc1", ""},
      {"7.1-rc1", "\"7.1-rc1" + not_normal + "7.1rc1"},
      {"7.1RC1", "\"7.1RC1" + not_normal + "7.1rc1"},
      {"7.1c1", "\"7.1c1" + not_normal + "7.1rc1"},
      {"v7.1", "\"v7.1" + not_normal + "7.1"},
      {"07.1", "\"07.1" + not_normal + "7.1"},
      {"", "\"" + not_version},
      {"7.1.post1", "\"7.1.post1" + not_version},
      {"7.1/../x", "\"7.1/../x" + not_version},
      {"1!7.1", "\"1!7.1" + not_version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto version = release_version(c.text);
    EXPECT_EQ(version.has_value(), c.problem.empty());
    if (version) {
      EXPECT_EQ(version->str(), c.text);
    } else {
      EXPECT_EQ(release_version_problem(c.text), c.problem);
    }
  }
}

TEST(ReleaseName, TargetNameAndBack) {
  EXPECT_EQ(release_target_name("7.1rc1"), "Morvane-7.1rc1.tar.gz");
  const struct {
    const char* name;
    std::optional<std::string> version;
  } cases[] = {
      {"Morvane-7.1.tar.gz", "7.1"},        {"Morvane-7.1rc1.tar.gz", "7.1rc1"},
      {"Morvane-.tar.gz", std::nullopt},    {"Morvane7.1.tar.gz", std::nullopt},
      {"morvane-7.1.tar.gz", std::nullopt}, {"Morvane-7.1.tgz", std::nullopt},
      {"Other-7.1.tar.gz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(version_in_target_name(c.name), c.version);
  }
}

TEST(ChangeText, OneLineOfValidUtf8) {
  const struct {
    std::string text;
    std::optional<std::string> problem;
  } cases[] = {
      {"Größere Pakete beim Sichern", std::nullopt},
      {"quotes \" and backslashes \\ are fine", std::nullopt},
      {"emoji \xF0\x9F\x98\x80", std::nullopt},
      {"", "is empty"},
      {"two\nlines", "contains a control character (one line per change)"},
      {"tab\there", "contains a control character (one line per change)"},
      {std::string("nul\0byte", 8), "contains a control character (one line per change)"},
      {"del\x7F", "contains a control character (one line per change)"},
      {"latin1 \xE4", "is not valid UTF-8"},
      {"overlong \xC0\xAF", "is not valid UTF-8"},
      {"surrogate \xED\xA0\x80", "is not valid UTF-8"},
      {"cut \xE2\x82", "is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(change_text_problem(c.text), c.problem);
  }
}

}  // namespace
}  // namespace morvane_repo
