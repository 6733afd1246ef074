#include "app/shutdown.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "os/text_encoding.h"
#include "tests/support/support_files.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::record_lines;
using testsupport::TempDir;

// Actions that record their calls, in order; "running" is not recorded.
class RecordedActions {
 public:
  explicit RecordedActions(std::vector<std::string> running) : running_(std::move(running)) {}

  ShutdownActions actions() {
    return {
        .stop_new_runs = [this] { record("stop"); },
        .running = [this] { return running_; },
        .interrupt_engines =
            [this] {
              record("interrupt");
              return std::size_t{2};
            },
        .kill_engines =
            [this] {
              record("kill");
              return std::size_t{1};
            },
        .end_process = [this] { record("end"); },
    };
  }

  // Waits until `count` calls came, for at most 30 s.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return calls_.size() >= count; });
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }

  const std::vector<std::string> running_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::log_to_file(log_file_, logging::Level::kDebug); }
  void TearDown() override { logging::log_to_stderr(logging::Level::kDebug); }
  // The log is written in the system's encoding.
  std::vector<std::string> records() const {
    return record_lines(os::system_text_to_utf8(read_file(log_file_)));
  }

  TempDir dir_;
  const std::filesystem::path log_file_ = dir_.path() / "test.log";
};

constexpr std::chrono::milliseconds kLong = 1h;  // never passes in a test

TEST_F(ShutdownTest, EachWaitOrEachFurtherRequestTakesTheNextStep) {
  const std::string first =
      "INFO:app:Programm wird beendet; warte bis zu 3600 s auf laufende Läufe: backup A, backup B";
  const std::string first_short =
      "INFO:app:Programm wird beendet; warte bis zu 1 ms auf laufende Läufe: backup A, backup B";
  const std::string again =
      "Erneute Aufforderung zum Beenden, Läufe nicht beendet: backup A, backup B";
  struct Case {
    const char* what;
    ShutdownTiming timing;
    int requests;
    std::vector<std::string> calls;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"the runs end within the grace", {kLong, kLong, kLong}, 1, {"stop"}, {first}},
      {"the grace passes",
       {1ms, kLong, kLong},
       1,
       {"stop", "interrupt"},
       {first_short,
        "WARNING:app:Läufe nach 1 ms nicht beendet: backup A, backup B; Engines unterbrochen "
        "(SIGINT an 2 Prozessgruppen)"}},
      {"every wait passes",
       {1ms, 2ms, 3ms},
       1,
       {"stop", "interrupt", "kill", "end"},
       {first_short,
        "WARNING:app:Läufe nach 1 ms nicht beendet: backup A, backup B; Engines unterbrochen "
        "(SIGINT an 2 Prozessgruppen)",
        "ERROR:app:Läufe 2 ms nach SIGINT nicht beendet: backup A, backup B; Engines abgebrochen "
        "(SIGKILL an 1 Prozessgruppe)",
        "ERROR:app:Läufe 3 ms nach SIGKILL nicht beendet: backup A, backup B; Programm endet "
        "trotzdem"}},
      {"a second request interrupts at once",
       {kLong, kLong, kLong},
       2,
       {"stop", "interrupt"},
       {first, "WARNING:app:" + again + "; Engines unterbrochen (SIGINT an 2 Prozessgruppen)"}},
      {"four requests end at once",
       {kLong, kLong, kLong},
       4,
       {"stop", "interrupt", "kill", "end"},
       {first, "WARNING:app:" + again + "; Engines unterbrochen (SIGINT an 2 Prozessgruppen)",
        "ERROR:app:" + again + "; Engines abgebrochen (SIGKILL an 1 Prozessgruppe)",
        "ERROR:app:" + again + "; Programm endet trotzdem"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Closed first: Windows removes no file that is open.
    logging::log_to_stderr(logging::Level::kDebug);
    std::filesystem::remove(log_file_);
    logging::log_to_file(log_file_, logging::Level::kDebug);
    RecordedActions recorded({"backup A", "backup B"});
    {
      Shutdown shutdown(recorded.actions(), c.timing);
      for (int i = 0; i < c.requests; ++i) shutdown.request();
      EXPECT_TRUE(recorded.wait_for(c.calls.size()));
      // No further step is due before the runs are over.
      shutdown.finished();
    }
    EXPECT_EQ(recorded.calls(), c.calls);
    EXPECT_EQ(records(), c.records);
  }
}

TEST_F(ShutdownTest, AnEndWithNoRunUnderWayIsNotWorthAnInfoRecord) {
  RecordedActions recorded({});
  {
    Shutdown shutdown(recorded.actions(), {kLong, kLong, kLong});
    shutdown.request();
    shutdown.finished();
    shutdown.request();  // too late to matter
  }
  EXPECT_EQ(recorded.calls(), std::vector<std::string>{"stop"});
  EXPECT_EQ(records(),
            std::vector<std::string>{"DEBUG:app:Programm wird beendet; kein Lauf ist im Gange"});
}

TEST_F(ShutdownTest, NothingHappensWithoutARequest) {
  RecordedActions recorded({"backup A"});
  { Shutdown shutdown(recorded.actions(), {0ms, 0ms, 0ms}); }
  EXPECT_EQ(recorded.calls(), std::vector<std::string>{});
  EXPECT_EQ(records(), std::vector<std::string>{});
}

}  // namespace
}  // namespace app
