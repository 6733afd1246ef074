#include "os/files.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/support_files.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

TEST(PrivateDirectory, IsNewEachTimeAndNamedAfterItsPrefix) {
  TempDir dir;
  const fs::path first = make_private_directory(dir.path(), ".release.unpack-");
  const fs::path second = make_private_directory(dir.path(), ".release.unpack-");
  EXPECT_NE(first, second);
  for (const fs::path& made : {first, second}) {
    SCOPED_TRACE(made.string());
    EXPECT_EQ(made.parent_path(), dir.path());
    EXPECT_EQ(made.filename().string().rfind(".release.unpack-", 0), 0u);
    EXPECT_EQ(made.filename().string().size(), std::string(".release.unpack-").size() + 6);
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_TRUE(fs::is_empty(made));
  }
  try {
    (void)make_private_directory(dir.path() / "missing", "x-");
    ADD_FAILURE() << "made a directory in a missing one";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
}  // namespace os
