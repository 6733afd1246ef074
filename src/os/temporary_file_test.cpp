#include "os/temporary_file.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "os/files.h"
#include "tests/support/support_files.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;

// Removes the file at the end of the test.
struct Removed {
  fs::path path;
  ~Removed() { remove_file_quietly(path); }
};

TEST(TemporaryFile, NewFilesInTheTemporaryDirectoryNamedWithPrefixAndSuffix) {
  NewFile first = create_temporary_file("morvane_test_", ".bat");
  const Removed first_removed{first.path};
  NewFile second = create_temporary_file("morvane_test_", ".bat");
  const Removed second_removed{second.path};

  EXPECT_NE(first.path, second.path);
  for (const NewFile* file : {&first, &second}) {
    SCOPED_TRACE(file->path.string());
    EXPECT_EQ(file->path.parent_path(), (temporary_directory() / "x").parent_path());
    const std::string name = file->path.filename().string();
    ASSERT_EQ(name.size(), 13u + 8u + 4u);
    EXPECT_EQ(name.substr(0, 13), "morvane_test_");
    EXPECT_EQ(name.substr(21), ".bat");
    const std::string random = name.substr(13, 8);
    EXPECT_TRUE(std::all_of(random.begin(), random.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c));
    })) << random;
    // Open for reading and writing.
    write_all(file->file, "written", file->path);
    char buffer[16] = {};
    ASSERT_EQ(read_at(file->file, buffer, sizeof buffer, 0, file->path), 7u);
    EXPECT_EQ(std::string(buffer, 7), "written");
  }
}

TEST(TextFileWriter, WritesEveryLineFeedAsCarriageReturnAndLineFeedAndLeavesTheFile) {
  fs::path path;
  {
    TextFileWriter writer = TextFileWriter::create_temporary("morvane_test_", ".txt");
    path = writer.path();
    writer.write("@echo off\nrem a\r\n\nend");
    writer.write("\n");
    writer.close();
  }
  const Removed removed{path};
  EXPECT_EQ(read_file(path), "@echo off\r\nrem a\r\r\n\r\nend\r\n");
}

TEST(TextFileWriter, RefusesTextThatIsNotUtf8AndWritesNothingOfIt) {
  TextFileWriter writer = TextFileWriter::create_temporary("morvane_test_", ".txt");
  const Removed removed{writer.path()};
  writer.write("ok\n");
  try {
    writer.write("bad \xff byte\n");
    ADD_FAILURE() << "written";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::illegal_byte_sequence);
    EXPECT_EQ(e.path1(), writer.path());
    EXPECT_NE(std::string(e.what()).find("cannot write the byte 0xff at offset 4 in the system's "
                                         "text encoding: it is not valid UTF-8"),
              std::string::npos)
        << e.what();
  }
  writer.close();
  EXPECT_EQ(read_file(writer.path()), "ok\r\n");
}

}  // namespace
}  // namespace os
