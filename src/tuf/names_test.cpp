#include "tuf/names.h"

#include <string>

#include <gtest/gtest.h>

#include "tuf/errors.h"

namespace tuf {
namespace {

using namespace std::string_literals;

TEST(Names, RoleNamesBecomeOneFileNameEach) {
  struct Case {
    std::string role;
    std::string file;       // metadata_file_name
    std::string versioned;  // versioned_metadata_path(7, …)
  };
  const Case cases[] = {
      {"root", "root.json", "7.root.json"},
      {"a-b_c.d~e", "a-b_c.d~e.json", "7.a-b_c.d~e.json"},
      {"../x", "..%2Fx.json", "7...%2Fx.json"},
      {"/x", "%2Fx.json", "7.%2Fx.json"},
      {"%2F", "%252F.json", "7.%252F.json"},
      {"?", "%3F.json", "7.%3F.json"},
      {"#", "%23.json", "7.%23.json"},
      {"a\0b"s, "a%00b.json", "7.a%00b.json"},
      {"a b\\c", "a%20b%5Cc.json", "7.a%20b%5Cc.json"},
      {"\xc3\xa9", "%C3%A9.json", "7.%C3%A9.json"},
      // With ".json" after them, dot names are ordinary file names.
      {".", "..json", "7...json"},
      {"..", "...json", "7....json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(metadata_file_name(c.role), c.file);
    EXPECT_EQ(versioned_metadata_path(7, c.role), c.versioned);
  }
}

TEST(Names, TargetPathsKeepTheirDirectoriesInUrlsOnly) {
  struct Case {
    std::string path;
    std::string hash;
    std::string url;
    std::string file;
  };
  const Case cases[] = {
      {"morvane-7.1.tar.gz", "", "morvane-7.1.tar.gz", "morvane-7.1.tar.gz"},
      {"morvane-7.1.tar.gz", "ab12", "ab12.morvane-7.1.tar.gz", "morvane-7.1.tar.gz"},
      {"a/b/c.txt", "ab12", "a/b/ab12.c.txt", "a%2Fb%2Fc.txt"},
      {"a b/c?d#e", "", "a%20b/c%3Fd%23e", "a%20b%2Fc%3Fd%23e"},
      {"../x", "", "%2E%2E/x", "..%2Fx"},
      {"a/./b/../c", "h", "a/%2E/b/%2E%2E/h.c", "a%2F.%2Fb%2F..%2Fc"},
      {"/x", "h", "/h.x", "%2Fx"},
      {"dir/..", "", "dir/%2E%2E", "dir%2F.."},
      {"%2F", "", "%252F", "%252F"},
      {"a\0b"s, "", "a%00b", "a%00b"},
      {"a/h/../x", "../h", "a/h/%2E%2E/..%2Fh.x", "a%2Fh%2F..%2Fx"},
      // A whole path "." or ".." is a file like any other, never the
      // directory or its parent.
      {".", "", "%2E", "%2E"},
      {"..", "", "%2E%2E", "%2E%2E"},
      {".", "h", "h..", "%2E"},
      {"..", "h", "h...", "%2E%2E"},
      {"...", "", "...", "..."},
      {"%2E", "", "%252E", "%252E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.hash);
    EXPECT_EQ(target_url_path(c.path, c.hash), c.url);
    EXPECT_EQ(target_file_name(c.path), c.file);
  }
}

TEST(Names, EmptyNamesAreRefused) {
  EXPECT_THROW((void)metadata_file_name(""), RepositoryError);
  EXPECT_THROW((void)versioned_metadata_path(1, ""), RepositoryError);
  EXPECT_THROW((void)target_url_path("", "h"), RepositoryError);
  try {
    (void)target_file_name("");
    FAIL() << "no exception";
  } catch (const RepositoryError& e) {
    EXPECT_STREQ(e.what(), "an empty target path cannot be used as a file name");
  }
}

}  // namespace
}  // namespace tuf
