#include "tuf/local_file.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support_files.h"

namespace tuf {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

TEST(ReadFileLimited, ReadsWholeFilesWithinTheLimit) {
  TempDir dir;
  write_file(dir.path() / "root.json", "12345");
  write_file(dir.path() / "empty.json", "");
  struct Case {
    const char* name;
    std::uint64_t max_length;
    ReadResult result;
    std::string bytes;
  };
  const Case cases[] = {
      {"root.json", 5, ReadResult::kOk, "12345"},
      {"root.json", 1000, ReadResult::kOk, "12345"},
      {"root.json", 4, ReadResult::kTooLong, ""},
      {"empty.json", 0, ReadResult::kOk, ""},
      {"missing.json", 1000, ReadResult::kMissing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " within " + std::to_string(c.max_length));
    std::string out = "old";
    EXPECT_EQ(read_file_limited(dir.path() / c.name, c.max_length, out), c.result);
    if (c.result == ReadResult::kOk) {
      EXPECT_EQ(out, c.bytes);
    }
  }

  fs::create_directory(dir.path() / "directory");
  std::string out;
  EXPECT_THROW((void)read_file_limited(dir.path() / "directory", 1000, out), fs::filesystem_error);
}

// Metadata files are read only when they are what they seem: a link is not
// followed, and a FIFO (or any other special file) is refused without
// waiting for a writer.
}  // namespace
}  // namespace tuf
