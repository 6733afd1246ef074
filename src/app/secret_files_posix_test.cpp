#include "app/secret_files.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/support_files.h"

namespace app {
namespace {

namespace fs = std::filesystem;

TEST(SecretFiles, NamesWhoElseMayRead) {
  struct Case {
    fs::perms mode;
    const char* readers;
  };
  const Case cases[] = {
      {fs::perms(0600), ""},
      {fs::perms(0400), ""},
      {fs::perms(0620), ""},  // the group may write, not read
      {fs::perms(0602), ""},
      {fs::perms(0640), "group"},
      {fs::perms(0604), "others"},
      {fs::perms(0644), "group and others"},
      {fs::perms(0044), "group and others"},
  };
  const testsupport::TempDir dir;
  const fs::path file = dir.path() / "config.json";
  testsupport::write_file(file, "{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << static_cast<unsigned>(c.mode));
    fs::permissions(file, c.mode);
    EXPECT_EQ(other_readers(file), c.readers);
  }
}

TEST(SecretFiles, NamesWhoElseMayChange) {
  struct Case {
    fs::perms mode;
    const char* writers;
  };
  const Case cases[] = {
      {fs::perms(0600), ""},
      {fs::perms(0644), ""},
      {fs::perms(0620), "group"},
      {fs::perms(0602), "others"},
      {fs::perms(0666), "group and others"},
  };
  const testsupport::TempDir dir;
  const fs::path target = dir.path() / "etc-config.json";
  const fs::path link = dir.path() / "config.json";
  testsupport::write_file(target, "{}");
  fs::create_symlink(target, link);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << static_cast<unsigned>(c.mode));
    fs::permissions(target, c.mode);
    EXPECT_EQ(other_writers(link), c.writers);
  }
  EXPECT_EQ(other_writers(dir.path() / "absent.json"), "");
}

TEST(SecretFiles, FollowsLinksAndPassesOverMissingFiles) {
  const testsupport::TempDir dir;
  const fs::path target = dir.path() / "etc-config.json";
  const fs::path link = dir.path() / "config.json";
  testsupport::write_file(target, "{}");
  fs::create_symlink(target, link);
  fs::permissions(target, fs::perms(0644));
  EXPECT_EQ(other_readers(link), "group and others");
  fs::permissions(target, fs::perms(0600));
  EXPECT_EQ(other_readers(link), "");

  fs::remove(target);
  EXPECT_EQ(other_readers(link), "");
  EXPECT_EQ(other_readers(dir.path() / "absent.json"), "");
}

}  // namespace
}  // namespace app
