#include "tuf/local_file.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support_files.h"
#include "tuf/test_fifo.h"

namespace tuf {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

TEST(ReadFileLimited, RefusesLinksAndSpecialFilesWithoutBlocking) {
  TempDir dir;
  write_file(dir.path() / "real.json", "12345");
  fs::create_symlink("real.json", dir.path() / "link.json");
  std::string out;
  EXPECT_THROW((void)read_file_limited(dir.path() / "link.json", 1000, out), fs::filesystem_error);

  testing::FifoWatchdog fifo(dir.path() / "timestamp.json");
  EXPECT_THROW((void)read_file_limited(dir.path() / "timestamp.json", 1000, out),
               fs::filesystem_error);
  EXPECT_FALSE(fifo.reader_blocked()) << "waited for a writer of the FIFO";
}

}  // namespace
}  // namespace tuf
