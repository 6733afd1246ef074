#include "app/systray.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_stream.h"
#include "tests/support/support_files.h"

namespace app {
namespace {

using testsupport::read_file;
using testsupport::split_lines;

class Systray : public ::testing::Test {
 protected:
  // Runs `action` with standard output captured; returns the lines printed.
  template <typename Action>
  std::vector<std::string> printed(Action action) {
    const auto out = dir_.path() / "stdout.txt";
    {
      testsupport::CaptureStdout capture(out);
      action();
    }
    return split_lines(read_file(out));
  }

  testsupport::TempDir dir_;
  int end_requests_ = 0;
  SystrayApp app_{[this] { ++end_requests_; }};
};

TEST_F(Systray, StartsWithoutIconAndRunning) {
  EXPECT_EQ(app_.icon, nullptr);
  EXPECT_TRUE(app_.running);
}

TEST_F(Systray, CreatesTheGreenIconWithItsMenu) {
  app_.create_systray();
  ASSERT_NE(app_.icon, nullptr);
  const tray::Icon& icon = *app_.icon;
  EXPECT_EQ(icon.name(), "MeinApp");
  EXPECT_EQ(icon.title(), "Meine Anwendung");
  const tray::Image& picture = icon.picture();
  ASSERT_EQ(picture.width(), 64);
  ASSERT_EQ(picture.height(), 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      ASSERT_EQ(picture.pixel(x, y), (tray::Rgb{0, 128, 0})) << x << "," << y;
    }
  }
  std::vector<std::string> texts;
  for (const tray::MenuEntry& entry : icon.menu()) texts.push_back(entry.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Anzeigen", "Verstecken", "Beenden"}));
  EXPECT_TRUE(app_.running);
}

// The menu's entries, chosen the way the tray service chooses them: with the
// icon and the entry.
TEST_F(Systray, MenuEntriesPrintTheirLinesAndBeendenEndsTheProgram) {
  app_.create_systray();
  tray::Icon& icon = *app_.icon;
  auto choose = [&](std::size_t index) { icon.menu()[index].handler(icon, icon.menu()[index]); };
  EXPECT_EQ(
      printed([&] {
        choose(0);
        choose(1);
        choose(0);
      }),
      (std::vector<std::string>{"Fenster anzeigen", "Fenster verstecken", "Fenster anzeigen"}));
  EXPECT_TRUE(app_.running);
  EXPECT_EQ(end_requests_, 0);

  EXPECT_EQ(printed([&] { choose(2); }), std::vector<std::string>{"Anwendung beenden"});
  EXPECT_FALSE(app_.running);
  EXPECT_EQ(end_requests_, 1);
  icon.run();  // returns at once: the icon was stopped
}

TEST_F(Systray, HandlersWorkWithoutIconOrEntry) {
  struct Case {
    void (SystrayApp::*handler)(tray::Icon*, const tray::MenuEntry*);
    const char* line;
  };
  const Case cases[] = {
      {&SystrayApp::show_window, "Fenster anzeigen"},
      {&SystrayApp::hide_window, "Fenster verstecken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(printed([&] {
                (app_.*c.handler)(nullptr, nullptr);
                (app_.*c.handler)(nullptr, nullptr);
              }),
              (std::vector<std::string>{c.line, c.line}));
    EXPECT_TRUE(app_.running);
  }
  EXPECT_EQ(app_.icon, nullptr);
  EXPECT_EQ(end_requests_, 0);
}

TEST_F(Systray, QuitWithoutIconStillEndsTheProgram) {
  EXPECT_EQ(printed([&] { app_.quit_application(); }),
            std::vector<std::string>{"Anwendung beenden"});
  EXPECT_FALSE(app_.running);
  EXPECT_EQ(end_requests_, 1);
  EXPECT_EQ(app_.icon, nullptr);
  app_.wait_for_quit();  // returns at once
}

TEST_F(Systray, WaitForQuitReturnsOnceAnotherThreadClearsRunning) {
  std::thread quitter([&] { app_.running.store(false); });
  app_.wait_for_quit();
  quitter.join();
  EXPECT_FALSE(app_.running);
}

}  // namespace
}  // namespace app
