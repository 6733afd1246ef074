#include "app/service_notify.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "tests/support/notify_fixture.h"
#include "tests/support/support_files.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using notify_fixture::NotifySocket;
using notify_fixture::ScopedEnv;
using testsupport::read_file;
using testsupport::record_lines;
using Texts = std::vector<std::string>;

constexpr NotifySocket::Kind kKinds[] = {NotifySocket::Kind::kPath, NotifySocket::Kind::kAbstract};

const char* kind_name(NotifySocket::Kind kind) {
  return kind == NotifySocket::Kind::kPath ? "path" : "abstract name";
}

TEST(SendNotification, EachMessageIsOneDatagramFromThisProcess) {
  for (const NotifySocket::Kind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    testsupport::TempDir dir;
    NotifySocket manager(kind, dir.path());
    send_notification(manager.address(), "READY=1\nMAINPID=42");
    send_notification(manager.address(), kStoppingMessage);
    ASSERT_TRUE(manager.wait_for(2, 10s));
    const auto messages = manager.messages();
    EXPECT_EQ(manager.texts(), (Texts{"READY=1\nMAINPID=42", "STOPPING=1"}));
    for (const auto& m : messages) EXPECT_EQ(m.pid, own_process_id());
  }
}

TEST(SendNotification, AddressesThatCannotBeReachedAreErrorsNamingThem) {
  testsupport::TempDir dir;
  struct Case {
    std::string socket;
    std::string says;
  };
  const Case cases[] = {
      {"run/notify", "neither a path (\"/...\") nor an abstract name (\"@...\")"},
      {"vsock:2:1234", "neither a path"},
      {"/" + std::string(200, 'n'), "longer than 107 bytes"},
      {(dir.path() / "nobody-listens").string(), "cannot send: No such file or directory"},
      {"@morvane-test-nobody-listens", "cannot send: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    try {
      send_notification(c.socket, "READY=1");
      ADD_FAILURE() << "sent";
    } catch (const NotifyError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("notification socket " + c.socket + ": "), std::string::npos) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
  }
}

TEST(NotificationBarrier, ReturnsOnceTheManagerClosedItsEndAndFailsWithoutThat) {
  testsupport::TempDir dir;
  {
    NotifySocket manager(NotifySocket::Kind::kAbstract, dir.path());
    send_notification(manager.address(), "MAINPID=7");
    notification_barrier(manager.address(), 10s);
    // The message before the barrier had been taken in when it returned.
    EXPECT_EQ(manager.texts(), (Texts{"MAINPID=7", "BARRIER=1"}));
  }
  NotifySocket silent(NotifySocket::Kind::kPath, dir.path(), /*answer_barriers=*/false);
  try {
    notification_barrier(silent.address(), 200ms);
    ADD_FAILURE() << "the barrier passed";
  } catch (const NotifyError& e) {
    EXPECT_EQ(std::string(e.what()), "notification socket " + silent.address() +
                                         ": the service manager did not answer the barrier "
                                         "within 200 ms");
  }
}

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
