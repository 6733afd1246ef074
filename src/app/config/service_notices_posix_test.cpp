#include "app/config/service_notices.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "os/service_notify.h"
#include "tests/support/notify_fixture.h"
#include "tests/support/support_files.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using notify_fixture::NotifySocket;
using notify_fixture::ScopedEnv;
using os::own_process_id;
using os::send_notification;
using testsupport::read_file;
using testsupport::record_lines;
using Texts = std::vector<std::string>;

// The program's messages, with NOTIFY_SOCKET as a service manager sets it,
// unset, and naming a socket where nobody listens.
class ProgramNotifications : public ::testing::Test {
 protected:
  void SetUp() override { logging::log_to_file(log_file_, logging::Level::kDebug); }
  void TearDown() override { logging::log_to_stderr(logging::Level::kDebug); }
  testsupport::TempDir dir_;
  const std::filesystem::path log_file_ = dir_.path() / "test.log";
};

TEST_F(ProgramNotifications, GoToTheSocketThatTheEnvironmentNames) {
  NotifySocket manager(NotifySocket::Kind::kAbstract, dir_.path());
  {
    ScopedEnv env("NOTIFY_SOCKET", manager.address());
    notify_ready();
    notify_main_pid(4321);
    notify_stopping();
  }
  {
    // Outside a service nothing is sent; the next message shows it.
    ScopedEnv env("NOTIFY_SOCKET", std::nullopt);
    notify_ready();
    ScopedEnv empty("NOTIFY_SOCKET", "");
    notify_stopping();
  }
  send_notification(manager.address(), "END");
  ASSERT_TRUE(manager.wait_for(5, 10s));
  EXPECT_EQ(manager.texts(), (Texts{"READY=1\nMAINPID=" + std::to_string(own_process_id()),
                                    "MAINPID=4321", "BARRIER=1", "STOPPING=1", "END"}));
  EXPECT_EQ(read_file(log_file_), "");
}

TEST_F(ProgramNotifications, AManagerThatCannotBeToldIsAWarningAndNothingElse) {
  const std::string gone = (dir_.path() / "gone").string();
  {
    ScopedEnv env("NOTIFY_SOCKET", gone);
    notify_stopping();
  }
  EXPECT_EQ(record_lines(read_file(log_file_)),
            (Texts{"WARNING:app:The service manager was not told \"STOPPING=1\""}));
  EXPECT_NE(read_file(log_file_).find("notification socket " + gone + ": cannot send"),
            std::string::npos)
      << read_file(log_file_);
}

}  // namespace
}  // namespace app
