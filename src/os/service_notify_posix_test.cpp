#include "os/service_notify.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/notify_fixture.h"
#include "tests/support/support_files.h"

namespace os {
namespace {

using namespace std::chrono_literals;
using notify_fixture::NotifySocket;
using notify_fixture::ScopedEnv;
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

}  // namespace
}  // namespace os
