#include "os/temporary_file.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <clocale>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "os/files.h"
#include "tests/support/support.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using testsupport::mode_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::Umask;

// TMPDIR names the temporary directory while it lives.
class TemporaryDirectoryVariable {
 public:
  explicit TemporaryDirectoryVariable(const fs::path& dir) {
    if (const char* old = ::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TemporaryDirectoryVariable() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TemporaryDirectoryVariable(const TemporaryDirectoryVariable&) = delete;
  TemporaryDirectoryVariable& operator=(const TemporaryDirectoryVariable&) = delete;

 private:
  std::optional<std::string> saved_;
};

// TMPDIR names the system's temporary directory.
TEST(TemporaryFile, LiesInTheSystemsTemporaryDirectory) {
  TempDir dir;
  const TemporaryDirectoryVariable tmpdir(dir.path());
  EXPECT_EQ(temporary_directory(), dir.path());
  const fs::path path = create_temporary_file("morvane_test_", ".bat").path;
  EXPECT_EQ(path.parent_path(), dir.path());
}

// Whatever the file-creation mask.
TEST(TemporaryFile, IsForItsOwnerOnly) {
  TempDir dir;
  const TemporaryDirectoryVariable tmpdir(dir.path());
  for (const mode_t mask : {mode_t{0000}, mode_t{0022}, mode_t{0277}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
    fs::path path;
    {
      const Umask umask(mask);
      path = create_temporary_file("morvane_test_", ".bat").path;
    }
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_EQ(mode_of(path), 0600u);
  }
}

// In the "C" locale the system's encoding is ASCII: a character beyond it is
// refused, never written as a look-alike or a question mark, and the file
// stays, empty.
TEST(TextFileWriter, RefusesACharacterTheSystemEncodingLacks) {
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  TempDir dir;
  const TemporaryDirectoryVariable tmpdir(dir.path());
  TextFileWriter writer = TextFileWriter::create_temporary("morvane_test_", ".bat");
  try {
    writer.write("set \"dir=C:\\Grüße\"\n");
    ADD_FAILURE() << "written";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::illegal_byte_sequence);
    EXPECT_NE(std::string(e.what()).find("cannot write the character \"ü\" at offset 14 in the "
                                         "system's text encoding, which has no form for it"),
              std::string::npos)
        << e.what();
  }
  writer.close();
  EXPECT_EQ(read_file(writer.path()), "");
}

}  // namespace
}  // namespace os
