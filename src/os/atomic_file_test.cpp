#include "os/atomic_file.h"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support_files.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using testsupport::names_in;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

TEST(AtomicFile, WritesAndReplacesWholeFiles) {
  TempDir dir;
  const fs::path file = dir.path() / "timestamp.json";
  write_file_atomically(file, "first");
  EXPECT_EQ(read_file(file), "first");
  write_file_atomically(file, std::string("sec\0ond", 7));
  EXPECT_EQ(read_file(file), std::string("sec\0ond", 7));
  write_file_atomically(file, "");
  EXPECT_EQ(read_file(file), "");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"timestamp.json"});
}

TEST(AtomicFile, AFailedReplacementKeepsWhatWasThere) {
  TempDir dir;
  // The destination is a directory: the rename fails after all was written.
  const fs::path occupied = dir.path() / "snapshot.json";
  fs::create_directory(occupied);
  write_file(occupied / "inside", "old");
  EXPECT_THROW(write_file_atomically(occupied, "new"), fs::filesystem_error);
  EXPECT_EQ(read_file(occupied / "inside"), "old");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"snapshot.json"});

  EXPECT_THROW(write_file_atomically(dir.path() / "missing" / "x.json", "new"),
               fs::filesystem_error);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"snapshot.json"});
}

TEST(AtomicWriter, ShowsTheFileOnlyAfterCommit) {
  TempDir dir;
  const fs::path file = dir.path() / "target.tar.gz";
  write_file(file, "old");
  {
    AtomicWriter writer(file);
    writer.write("new ");
    writer.write("content");
    EXPECT_EQ(writer.temporary_path().parent_path(), dir.path());
    EXPECT_EQ(read_file(file), "old");
    writer.commit();
    EXPECT_THROW(writer.write("more"), AtomicWriterMisuse);
    EXPECT_THROW(writer.commit(), AtomicWriterMisuse);
  }
  EXPECT_EQ(read_file(file), "new content");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target.tar.gz"});
}

TEST(AtomicWriter, WithoutCommitLeavesNothing) {
  TempDir dir;
  const fs::path file = dir.path() / "target.tar.gz";
  {
    AtomicWriter writer(file);
    writer.write("partial");
    EXPECT_TRUE(fs::exists(writer.temporary_path()));
  }
  EXPECT_TRUE(names_in(dir.path()).empty());

  // Names near the file-name limit still get a temporary name.
  const fs::path long_name = dir.path() / std::string(250, 'n');
  write_file_atomically(long_name, "x");
  EXPECT_EQ(read_file(long_name), "x");
}

}  // namespace
}  // namespace os
