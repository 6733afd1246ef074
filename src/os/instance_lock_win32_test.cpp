#include "os/instance_lock.h"

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support_files.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// The lock is a byte range of its handle, so a second handle of this very
// process is refused as another process would be, while the holder's ID
// stays readable, and the file can be neither removed nor renamed.
TEST(WindowsInstanceLock, ASecondHandleIsRefusedWhileTheIdStaysReadable) {
  TempDir dir;
  const fs::path path = dir.path() / "morvane.lock";
  write_file(path, "99999999999\nleft over\n");
  const std::string id = std::to_string(::GetCurrentProcessId()) + "\n";
  {
    const InstanceLock first(path);
    EXPECT_EQ(read_file(path), id);
    try {
      const InstanceLock second(path);
      ADD_FAILURE() << "a second lock was taken";
    } catch (const LockHeldError& e) {
      EXPECT_EQ(e.holder(), static_cast<long>(::GetCurrentProcessId()));
    }
    std::error_code error;
    fs::rename(path, dir.path() / "moved", error);
    EXPECT_TRUE(error) << "renamed while locked";
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_NO_THROW(InstanceLock{path});
  EXPECT_EQ(read_file(path), id);
}

}  // namespace
}  // namespace os
