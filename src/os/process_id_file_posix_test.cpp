#include "os/process_id_file.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using testsupport::mode_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::Umask;
using testsupport::write_file;

TEST(PosixProcessIdFile, NamesTheProcessAndReplacesNothing) {
  TempDir dir;
  const fs::path path = dir.path() / ".pid";
  {
    const Umask umask(077);
    const ProcessIdFile held(path);
    EXPECT_EQ(read_file(path), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(mode_of(path), 0644u);
  }
  EXPECT_TRUE(fs::exists(path));

  const fs::path other = dir.path() / "other";
  write_file(other, "4242\n");
  fs::create_symlink(other, dir.path() / "link");
  for (const fs::path& taken : {other, dir.path() / "link"}) {
    SCOPED_TRACE(taken.string());
    try {
      const ProcessIdFile held(taken);
      ADD_FAILURE() << "created over what was there";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::file_exists);
    }
  }
  EXPECT_EQ(read_file(other), "4242\n");
}

}  // namespace
}  // namespace os
