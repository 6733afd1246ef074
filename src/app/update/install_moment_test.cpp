#include "app/update/install_moment.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "os/text_encoding.h"
#include "sched/fake_time.h"
#include "tests/support/support_files.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using testsupport::read_file;
using testsupport::record_lines;

constexpr sched::TimePoint kT0 = sched::FakeTime::kStart;

TEST(NextInstallStep, InstallsWhenQuietWaitsWhileRunsGoAndInterruptsThemAfterADay) {
  struct Case {
    const char* what;
    std::optional<WaitingUpdate> waiting;
    std::string version;
    bool quiet;
    InstallStep step;
    std::optional<WaitingUpdate> after;
  };
  const WaitingUpdate since_t0{"7.1", kT0};
  const Case cases[] = {
      {"quiet, nothing waits", std::nullopt, "7.1", true, InstallStep::kInstall, std::nullopt},
      {"quiet while it waits", since_t0, "7.1", true, InstallStep::kInstall, std::nullopt},
      {"runs, first found", std::nullopt, "7.1", false, InstallStep::kAnnounceWait,
       WaitingUpdate{"7.1", kT0 + 1h}},
      {"runs, found again", since_t0, "7.1", false, InstallStep::kWait, since_t0},
      {"runs, a newer release waits anew", since_t0, "7.2", false, InstallStep::kAnnounceWait,
       WaitingUpdate{"7.2", kT0 + 1h}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<WaitingUpdate> waiting = c.waiting;
    const InstallDecision decision = next_install_step(waiting, c.version, kT0 + 1h, c.quiet);
    EXPECT_EQ(decision.step, c.step);
    ASSERT_EQ(waiting.has_value(), c.after.has_value());
    if (waiting) {
      EXPECT_EQ(waiting->version, c.after->version);
      EXPECT_EQ(waiting->since, c.after->since);
      EXPECT_EQ(decision.waiting_since, c.after->since);
    }
  }

  // Along the clock, for a release that waits since kT0.
  struct Moment {
    sched::Clock::duration after;
    InstallStep step;
  };
  const Moment moments[] = {
      {24h - 1s, InstallStep::kWait},
      {24h, InstallStep::kInterrupt},
      {-1h, InstallStep::kWait},  // the clock was set back
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(m.after).count());
    std::optional<WaitingUpdate> waiting = since_t0;
    const InstallDecision decision = next_install_step(waiting, "7.1", kT0 + m.after, false);
    EXPECT_EQ(decision.step, m.step);
    EXPECT_EQ(decision.waiting_since, kT0);
    EXPECT_EQ(waiting.has_value(), m.step != InstallStep::kInterrupt);
  }
}

// An interruption whose actions record their calls; `on_interrupt` runs
// inside the interrupt (an engine that ends on it, say).
class RecordedInterruption {
 public:
  RunInterruption interruption(std::chrono::milliseconds waits) {
    return {.interrupt_engines =
                [this] {
                  calls_.push_back("interrupt");
                  if (on_interrupt_) on_interrupt_();
                  return std::size_t{1};
                },
            .kill_engines =
                [this] {
                  calls_.push_back("kill");
                  return std::size_t{2};
                },
            .resume_engines = [this] { calls_.push_back("resume"); },
            .interrupt_wait = waits,
            .kill_wait = waits};
  }
  std::function<void()> on_interrupt_;
  Strings calls_;
};

class InstallMomentTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::log_to_file(log_file_, logging::Level::kDebug); }
  void TearDown() override { logging::log_to_stderr(logging::Level::kDebug); }
  Strings records() const { return record_lines(os::system_text_to_utf8(read_file(log_file_))); }

  testsupport::TempDir dir_;
  const std::filesystem::path log_file_ = dir_.path() / "test.log";
  RecordedInterruption recorded_;
};

TEST_F(InstallMomentTest, ARunUnderWayKeepsTheUpdateWaitingAndAQuietMomentHoldsNewRunsBack) {
  InstallMoment moment(recorded_.interruption(0ms));
  int nudges = 0;
  moment.on_quiet([&] { ++nudges; });
  EXPECT_FALSE(moment.look_again());  // nothing waits

  std::optional<InstallMoment::Run> alpha = moment.begin_run("backup Alpha");
  std::optional<InstallMoment::Run> beta = moment.begin_run("backup Beta");
  ASSERT_TRUE(alpha && beta);
  EXPECT_EQ(moment.running(), (Strings{"backup Alpha", "backup Beta"}));
  EXPECT_FALSE(moment.waiting_for("7.1"));
  EXPECT_FALSE(moment.install_now("7.1", kT0));
  EXPECT_TRUE(moment.waiting_for("7.1"));
  // Found again by later searches: logged once.
  EXPECT_FALSE(moment.install_now("7.1", kT0 + 45min));
  EXPECT_FALSE(moment.install_now("7.1", kT0 + 90min));

  beta.reset();
  EXPECT_EQ(nudges, 0);  // Alpha still runs
  alpha.reset();
  EXPECT_EQ(nudges, 1);
  // The nudged search comes after a new run began: the end of that one
  // nudges again.
  std::optional<InstallMoment::Run> gamma = moment.begin_run("backup Gamma");
  EXPECT_FALSE(moment.look_again());
  gamma.reset();
  EXPECT_EQ(nudges, 2);
  EXPECT_TRUE(moment.look_again());

  // Quiet: installed, and no run begins until the installer has come back.
  EXPECT_TRUE(moment.install_now("7.1", kT0 + 2h));
  EXPECT_FALSE(moment.waiting_for("7.1"));
  EXPECT_FALSE(moment.begin_run("backup Alpha").has_value());
  EXPECT_FALSE(moment.look_again());
  moment.installation_over();
  EXPECT_TRUE(moment.begin_run("backup Alpha").has_value());
  EXPECT_EQ(nudges, 2);  // nothing waits any more

  EXPECT_EQ(records(),
            (Strings{"INFO:app:Update auf 7.1 wartet, bis keine Sicherung mehr läuft (im Gange: "
                     "backup Alpha, backup Beta); ab 2024-03-02 12:00:00 UTC werden laufende "
                     "Sicherungen dafür unterbrochen"}));
  EXPECT_EQ(recorded_.calls_, Strings{});
}

TEST_F(InstallMomentTest, AfterADayTheRunsAreInterruptedAndTheUpdateIsInstalledOnceTheyEnd) {
  // The engine ends on its interrupt, and its run with it.
  InstallMoment moment(recorded_.interruption(1h));
  std::optional<InstallMoment::Run> alpha = moment.begin_run("backup Alpha");
  recorded_.on_interrupt_ = [&] { alpha.reset(); };
  EXPECT_FALSE(moment.install_now("7.1", kT0));
  EXPECT_FALSE(moment.install_now("7.1", kT0 + 23h));
  EXPECT_TRUE(moment.install_now("7.1", kT0 + 24h));
  EXPECT_EQ(moment.running(), Strings{});
  EXPECT_FALSE(moment.begin_run("backup Alpha").has_value());
  EXPECT_EQ(recorded_.calls_, Strings{"interrupt"});

  // The installation failed: runs and engines start again.
  moment.installation_over();
  EXPECT_EQ(recorded_.calls_, (Strings{"interrupt", "resume"}));
  EXPECT_TRUE(moment.begin_run("backup Alpha").has_value());
  const Strings records = this->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1],
            "WARNING:app:Update auf 7.1 wartet seit 2024-03-01 12:00:00 UTC; laufende Läufe "
            "werden dafür unterbrochen: backup Alpha (SIGINT an 1 Prozessgruppe)");
}

TEST_F(InstallMomentTest, RunsThatOutlastTheInterruptAreKilledAndTheUpdateIsInstalledAnyway) {
  InstallMoment moment(recorded_.interruption(0ms));
  const std::optional<InstallMoment::Run> alpha = moment.begin_run("backup Alpha");
  EXPECT_FALSE(moment.install_now("7.1", kT0));
  EXPECT_TRUE(moment.install_now("7.1", kT0 + 25h));
  EXPECT_EQ(recorded_.calls_, (Strings{"interrupt", "kill"}));
  const Strings records = this->records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2],
            "ERROR:app:Update auf 7.1: Läufe 0 s nach SIGINT nicht beendet: backup Alpha; Engines "
            "abgebrochen (SIGKILL an 2 Prozessgruppen)");
  EXPECT_EQ(records[3],
            "ERROR:app:Update auf 7.1: Läufe 0 s nach SIGKILL nicht beendet: backup Alpha; das "
            "Update wird trotzdem installiert");

  // The program ends meanwhile: its end keeps the engines stopped.
  moment.program_ending();
  moment.installation_over();
  EXPECT_EQ(recorded_.calls_, (Strings{"interrupt", "kill"}));
}

TEST_F(InstallMomentTest, NothingIsInstalledOnceTheProgramEnds) {
  InstallMoment moment(recorded_.interruption(0ms));
  int nudges = 0;
  moment.on_quiet([&] { ++nudges; });
  std::optional<InstallMoment::Run> alpha = moment.begin_run("backup Alpha");
  EXPECT_FALSE(moment.install_now("7.1", kT0));
  moment.program_ending();
  alpha.reset();
  EXPECT_EQ(nudges, 0);
  EXPECT_FALSE(moment.look_again());
  EXPECT_FALSE(moment.install_now("7.1", kT0 + 25h));
  EXPECT_TRUE(moment.begin_run("backup Alpha").has_value());
  EXPECT_EQ(recorded_.calls_, Strings{});
  EXPECT_EQ(records().size(), 1u);  // the wait alone
}

}  // namespace
}  // namespace app
