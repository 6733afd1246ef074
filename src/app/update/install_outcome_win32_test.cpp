#include "app/update/install_outcome.h"

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "tests/support/support_files.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::split_lines;
using testsupport::TempDir;
using testsupport::write_file;

// Sets an environment variable of this process while it lives.
class ScopedVariable {
 public:
  ScopedVariable(std::string_view name, const fs::path& value) : name_(fs::path(name).wstring()) {
    ::SetEnvironmentVariableW(name_.c_str(), value.c_str());
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_.c_str(), nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::wstring name_;
};

// Whether the file is held: it is there and cannot be removed. A file that
// is not held is removed.
bool held(const fs::path& path) {
  return fs::exists(path) && !::DeleteFileW(path.c_str());
}

// A program started by an installer's script holds the process-ID file from
// the start until it has written the readiness file. One that cannot write
// the readiness file keeps holding it, so that the script ends it rather
// than take it for one that has ended; one that cannot create the
// process-ID file still reports itself ready.
TEST(InstallerHandshake, HoldsTheProcessIdFileUntilTheReadinessFileIsWritten) {
  struct Case {
    const char* what;
    bool pid_file_taken;
    bool ready_writable;
    bool held_after;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"both files", false, true, false, {}},
      {"no readiness file",
       false,
       false,
       true,
       {"WARNING:app:The update script cannot be told that the program is ready ({ready}); it "
        "will take the new version for one that did not start"}},
      {"no process-ID file",
       true,
       true,
       false,
       {"WARNING:app:The update script cannot be told which process the program is ({pid}); it "
        "cannot end the program should it not become ready"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path pid = dir.path() / ".pid";
    const fs::path ready = (c.ready_writable ? dir.path() : dir.path() / "gone") / ".ready";
    const fs::path log_file = dir.path() / "test.log";
    if (c.pid_file_taken) write_file(pid, "left over\r\n");
    const ScopedVariable pid_variable(kPidFileVariable, pid);
    const ScopedVariable ready_variable(kReadyFileVariable, ready);
    logging::log_to_file(log_file, logging::Level::kDebug);
    {
      InstallerHandshake handshake;
      if (!c.pid_file_taken) {
        EXPECT_EQ(read_file(pid), std::to_string(::GetCurrentProcessId()) + "\r\n");
        EXPECT_TRUE(held(pid));
      }
      handshake.report_ready();
      EXPECT_EQ(fs::exists(ready), c.ready_writable);
      if (c.ready_writable) {
        EXPECT_EQ(read_file(ready), "ready\n");
      }
      EXPECT_EQ(held(pid), c.held_after);
    }
    logging::log_to_stderr(logging::Level::kDebug);
    std::vector<std::string> headlines;
    for (const std::string& line : split_lines(read_file(log_file))) {
      if (!line.starts_with("  ")) headlines.push_back(line);
    }
    std::vector<std::string> expected;
    for (std::string record : c.records) {
      for (const auto& [name, path] : {std::pair{"{pid}", pid}, std::pair{"{ready}", ready}}) {
        if (const auto at = record.find(name); at != std::string::npos) {
          record.replace(at, std::string_view(name).size(), path.string());
        }
      }
      expected.push_back(record);
    }
    EXPECT_EQ(headlines, expected);
  }
}

}  // namespace
}  // namespace app
