// The built program's tray icon against real tray hosts: a
// StatusNotifierWatcher on a private D-Bus (sni_watcher.py), trayer's XEmbed
// tray under Xvfb, and a machine with neither. The program backs up with the
// fake engine meanwhile, so that its scheduler runs when "Beenden" comes.

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/support.h"
#include "support/tray_support.h"

namespace {

using nlohmann::json;
using testsupport::Child;
using testsupport::read_file;
using testsupport::split_lines;
using testsupport::wait_for;
using testsupport::write_file;
namespace fs = std::filesystem;
using std::chrono::seconds;

const fs::path kTests = MORVANE_TESTS_DIR;
const char* const kBanner = "INFO:main:Morvane 7.0\n";

// The program in a working directory of its own, with one repository entry
// served by the fake engine, and its output in files.
class TrayProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    work_ = root_ / "work";
    repo_ = root_ / "repo";
    fs::create_directories(work_);
    fs::create_directories(repo_);
    fs::create_symlink(kTests / "fake_engine.py", work_ / "morvane_linux_64");
    json entry = {{"REPO_NAME", "A"},         {"REPO_URL", repo_.string()},
                  {"REPO_BACKEND", "LOCAL"},  {"FILES_TO_BACKUP", "/etc/hostname"},
                  {"EXCLUDE_FILES", ""},      {"RESTIC_PASSWORD", "pw-tray"},
                  {"RESTIC_PACK_SIZE", "16"}, {"BACKUP_INTERVAL", 60}};
    // The log goes to the file, so standard error holds only what bypasses it.
    write_file(root_ / "config.json",
               json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", {entry}}}.dump());
  }

  void start_program(const std::vector<std::string>& extra_env) {
    std::vector<std::string> env = testsupport::base_environment(root_);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    program_.emplace(std::vector<std::string>{MORVANE_PROGRAM}, work_, root_ / "out", root_ / "err",
                     env);
  }

  // The scheduler ran the backup job: the engine was called for a backup.
  bool backup_ran() const {
    return read_file(repo_ / "calls.jsonl").find("\"command\": \"backup\"") != std::string::npos;
  }

  // The tray's lines on standard output, in order.
  std::vector<std::string> tray_lines() const {
    const std::vector<std::string> known = {"Fenster anzeigen", "Fenster verstecken",
                                            "Anwendung beenden"};
    std::vector<std::string> lines;
    for (const std::string& line : split_lines(read_file(root_ / "out"))) {
      if (std::find(known.begin(), known.end(), line) != known.end()) lines.push_back(line);
    }
    return lines;
  }

  std::string diagnostics() const {
    return "stdout:\n" + read_file(root_ / "out") + "stderr:\n" + read_file(root_ / "err");
  }

  testsupport::TempDir dir_;
  fs::path root_, work_, repo_;
  std::optional<Child> program_;
};

// ---------------------------------------------------------------------------
// StatusNotifierItem over D-Bus, no X server.

// One run of tests/support/sni_watcher.py and the JSON lines it reports.
class Watcher {
 public:
  Watcher(const fs::path& dir, const std::string& name, const std::string& bus,
          std::vector<std::string> args)
      : report_(dir / (name + ".jsonl")), err_(dir / (name + ".err")) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", (kTests / "support" / "sni_watcher.py").string(), report_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    child_.emplace(argv, dir, dir / (name + ".out"), err_,
                   std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                            "DBUS_SESSION_BUS_ADDRESS=" + bus});
  }

  std::vector<json> events() const {
    std::vector<json> result;
    for (const std::string& line : split_lines(read_file(report_))) {
      result.push_back(json::parse(line));
    }
    return result;
  }

  // The first event of this kind, waiting for it; null when none came.
  json event(const std::string& kind, seconds limit = seconds(30)) const {
    json found;
    (void)wait_for(
        [&] {
          for (const json& e : events()) {
            if (e["event"] == kind) {
              found = e;
              return true;
            }
            if (e["event"] == "error") return true;
          }
          return false;
        },
        limit);
    return found;
  }

  int wait() { return child_->wait(); }
  std::string story() const { return read_file(report_) + read_file(err_); }

 private:
  fs::path report_, err_;
  std::optional<Child> child_;
};

void expect_the_icon(const json& item) {
  ASSERT_TRUE(item.is_object());
  EXPECT_EQ(item["Id"], "MeinApp");
  EXPECT_EQ(item["Title"], "Meine Anwendung");
  EXPECT_EQ(item["ToolTip"], json::parse(R"(["", [], "Meine Anwendung", ""])"));
  EXPECT_EQ(item["Status"], "Active");
  EXPECT_EQ(item["ItemIsMenu"], true);
  // One pixmap, 64 × 64, every pixel opaque (0, 128, 0) as ARGB32.
  EXPECT_EQ(item["IconPixmap"],
            json::parse(R"([{"width":64,"height":64,"bytes":16384,"pixels":["ff008000"]}])"));
  EXPECT_EQ(item["menu_version"], 3);
  std::vector<std::string> labels, group_labels;
  for (const json& entry : item["entries"]) {
    labels.push_back(entry["properties"]["label"]);
    EXPECT_EQ(entry["children"], 0);
  }
  for (const json& entry : item["group"]) group_labels.push_back(entry[1]["label"]);
  const std::vector<std::string> menu = {"Anzeigen", "Verstecken", "Beenden"};
  EXPECT_EQ(labels, menu);
  EXPECT_EQ(group_labels, menu);
}

TEST_F(TrayProgram, StatusNotifierItemShowsTheIconAndServesTheMenu) {
  testsupport::PrivateBus bus(root_);
  const fs::path go = root_ / "go";
  Watcher watcher(root_, "watcher", bus.address(),
                  {"--click", "Anzeigen", "--click", "Verstecken", "--click", "Anzeigen",
                   "--wait-file", go.string(), "--click", "Beenden"});
  ASSERT_FALSE(watcher.event("ready").is_null()) << watcher.story();

  start_program({"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  json item = watcher.event("registered");
  ASSERT_FALSE(item.is_null()) << watcher.story() << diagnostics();
  expect_the_icon(item);

  ASSERT_TRUE(wait_for([&] { return backup_ran(); })) << diagnostics();
  write_file(go, "");  // "Beenden" only now, with the scheduler running
  EXPECT_EQ(program_->wait(), 0) << diagnostics();
  EXPECT_EQ(watcher.wait(), 0) << watcher.story();

  std::vector<std::string> clicked;
  bool vanished = false;
  for (const json& e : watcher.events()) {
    if (e["event"] == "clicked") clicked.push_back(e["label"]);
    vanished = vanished || e["event"] == "vanished";
  }
  EXPECT_EQ(clicked, (std::vector<std::string>{"Anzeigen", "Verstecken", "Anzeigen", "Beenden"}));
  EXPECT_TRUE(vanished) << watcher.story();
  EXPECT_EQ(tray_lines(), (std::vector<std::string>{"Fenster anzeigen", "Fenster verstecken",
                                                    "Fenster anzeigen", "Anwendung beenden"}));
  EXPECT_EQ(read_file(root_ / "err"), kBanner);
}

TEST_F(TrayProgram, RegistersWithAWatcherThatComesLaterAndAgainAfterARestart) {
  testsupport::PrivateBus bus(root_);
  start_program({"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_TRUE(wait_for([&] { return backup_ran(); })) << diagnostics();

  // A panel that starts after the program, looks and goes away again.
  {
    Watcher first(root_, "first", bus.address(), {"--expect-item-first"});
    EXPECT_FALSE(first.event("item_before").is_null()) << first.story();
    json item = first.event("registered");
    ASSERT_FALSE(item.is_null()) << first.story() << diagnostics();
    EXPECT_EQ(item["Id"], "MeinApp");
    EXPECT_EQ(first.wait(), 0) << first.story();
  }
  // The panel comes back.
  Watcher second(root_, "second", bus.address(), {"--click", "Beenden"});
  json item = second.event("registered");
  ASSERT_FALSE(item.is_null()) << second.story() << diagnostics();
  expect_the_icon(item);
  EXPECT_EQ(program_->wait(), 0) << diagnostics();
  EXPECT_EQ(second.wait(), 0) << second.story();
  EXPECT_EQ(tray_lines(), std::vector<std::string>{"Anwendung beenden"});
  EXPECT_EQ(read_file(root_ / "err"), kBanner);
}

// ---------------------------------------------------------------------------
// XEmbed under Xvfb with trayer; a session bus without a watcher.

// The root window's pixels, three bytes a pixel.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  bool is(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) const {
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
    return rgb[at] == r && rgb[at + 1] == g && rgb[at + 2] == b;
  }
};

// A binary PPM ("P6", maxval 255) as ImageMagick writes it.
std::optional<Screenshot> parse_ppm(const std::string& data) {
  std::size_t at = 0;
  auto token = [&]() {
    while (at < data.size() &&
           (std::isspace(static_cast<unsigned char>(data[at])) || data[at] == '#')) {
      if (data[at] == '#') {
        while (at < data.size() && data[at] != '\n') ++at;
      } else {
        ++at;
      }
    }
    std::size_t start = at;
    while (at < data.size() && !std::isspace(static_cast<unsigned char>(data[at]))) ++at;
    return data.substr(start, at - start);
  };
  if (token() != "P6") return std::nullopt;
  Screenshot shot;
  shot.width = std::stoi(token());
  shot.height = std::stoi(token());
  if (token() != "255") return std::nullopt;
  ++at;  // the one white-space byte before the pixels
  const std::size_t size = static_cast<std::size_t>(shot.width) * shot.height * 3;
  if (data.size() < at + size) return std::nullopt;
  shot.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                  data.begin() + static_cast<std::ptrdiff_t>(at + size));
  return shot;
}

struct Box {
  int x0, y0, x1, y1;  // inclusive
  int count;           // pixels of the colour inside
};

// The bounding box of the pixels of one colour, if any.
std::optional<Box> find_colour(const Screenshot& shot, std::uint8_t r, std::uint8_t g,
                               std::uint8_t b) {
  Box box{shot.width, shot.height, -1, -1, 0};
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      if (!shot.is(x, y, r, g, b)) continue;
      box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x), std::max(box.y1, y),
             box.count + 1};
    }
  }
  if (box.count == 0) return std::nullopt;
  return box;
}

// The program beside trayer under Xvfb; X tools run against that display.
class XembedTray : public TrayProgram {
 protected:
  void SetUp() override {
    TrayProgram::SetUp();
    // -br: a black root window, so that whatever is drawn stands out.
    xvfb_.emplace(
        root_, std::vector<std::string>{"-nolisten", "tcp", "-screen", "0", "320x240x24", "-br"});
    display_ = xvfb_->display();
    trayer_.emplace(std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "left",
                                             "--widthtype", "request", "--height", "32",
                                             "--SetDockType", "true", "--transparent", "false",
                                             "--tint", "0xffffff", "--expand", "false"},
                    root_, root_ / "trayer.out", root_ / "trayer.err", x_env());
  }

  // The X clients first, then the server, which must leave no socket or lock
  // file of its display behind.
  void TearDown() override {
    program_.reset();
    trayer_.reset();
    if (xvfb_) {
      xvfb_->stop();
      EXPECT_FALSE(xvfb_->left_files()) << "files of display " << display_ << " are left";
    }
  }

  std::vector<std::string> x_env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + root_.string(), "DISPLAY=" + display_};
  }

  // Runs an X tool to its end; its exit status.
  int x_tool(const std::vector<std::string>& argv) {
    Child tool(argv, root_, root_ / "tool.out", root_ / "tool.err", x_env());
    return tool.wait(seconds(30));
  }

  std::optional<Screenshot> screenshot() {
    const fs::path file = root_ / "shot.ppm";
    fs::remove(file);
    if (x_tool({"/usr/bin/import", "-window", "root", "-depth", "8", "ppm:" + file.string()}) !=
        0) {
      return std::nullopt;
    }
    return parse_ppm(read_file(file));
  }

  // Waits for a solid green square, the icon, and returns it.
  std::optional<Box> wait_for_icon() {
    std::optional<Box> icon;
    (void)wait_for(
        [&] {
          auto shot = screenshot();
          icon = shot ? find_colour(*shot, 0, 128, 0) : std::nullopt;
          if (!icon) return false;
          const int w = icon->x1 - icon->x0 + 1, h = icon->y1 - icon->y0 + 1;
          return w >= 16 && h >= 16 && std::abs(w - h) <= 4 && icon->count == w * h;
        },
        seconds(30));
    return icon;
  }

  // Whether the menu shows: anything but the black root below the panel.
  bool menu_shown(const Box& icon) {
    auto shot = screenshot();
    if (!shot) return false;
    int drawn = 0;
    for (int y = icon.y1 + 2; y < shot->height; ++y) {
      for (int x = 0; x < shot->width; ++x) drawn += shot->is(x, y, 0, 0, 0) ? 0 : 1;
    }
    return drawn > 500;
  }

  void open_menu(const Box& icon) {
    ASSERT_TRUE(wait_for([&] { return !menu_shown(icon); }, seconds(20)));
    const std::string x = std::to_string((icon.x0 + icon.x1) / 2);
    const std::string y = std::to_string((icon.y0 + icon.y1) / 2);
    ASSERT_EQ(x_tool({"/usr/bin/xdotool", "mousemove", "--sync", x, y, "click", "3"}), 0);
    // Away from the icon, whose tooltip would show, and from the menu, which
    // is served by keyboard.
    ASSERT_EQ(x_tool({"/usr/bin/xdotool", "mousemove", "--sync", "310", "230"}), 0);
    ASSERT_TRUE(wait_for([&] { return menu_shown(icon); }, seconds(20))) << diagnostics();
  }

  std::optional<testsupport::Xvfb> xvfb_;
  std::optional<Child> trayer_;
  std::string display_;
};

TEST_F(XembedTray, ShowsTheGreenSquareAndEndsFromItsMenu) {
  testsupport::PrivateBus bus(root_);
  start_program({"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  std::optional<Box> icon = wait_for_icon();
  ASSERT_TRUE(icon) << diagnostics() << read_file(root_ / "trayer.err");
  ASSERT_TRUE(wait_for([&] { return backup_ran(); })) << diagnostics();

  // The entries by keyboard: the first is "Anzeigen", the third "Beenden".
  open_menu(*icon);
  ASSERT_EQ(x_tool({"/usr/bin/xdotool", "key", "Down", "Return"}), 0);
  ASSERT_TRUE(wait_for([&] { return !tray_lines().empty(); }, seconds(20))) << diagnostics();
  open_menu(*icon);
  ASSERT_EQ(x_tool({"/usr/bin/xdotool", "key", "Down", "Down", "Down", "Return"}), 0);
  EXPECT_EQ(program_->wait(), 0) << diagnostics();
  EXPECT_EQ(tray_lines(), (std::vector<std::string>{"Fenster anzeigen", "Anwendung beenden"}));
}

TEST_F(XembedTray, GivesWayToAWatcherThatAppears) {
  testsupport::PrivateBus bus(root_);
  start_program({"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_TRUE(wait_for_icon()) << diagnostics();

  const fs::path go = root_ / "go";
  Watcher watcher(root_, "watcher", bus.address(),
                  {"--wait-file", go.string(), "--click", "Beenden"});
  ASSERT_FALSE(watcher.event("registered").is_null()) << watcher.story() << diagnostics();
  // Served over D-Bus now: the XEmbed icon is gone.
  EXPECT_TRUE(wait_for(
      [&] {
        auto shot = screenshot();
        return shot && !find_colour(*shot, 0, 128, 0);
      },
      seconds(20)));
  write_file(go, "");
  EXPECT_EQ(program_->wait(), 0) << diagnostics();
  EXPECT_EQ(watcher.wait(), 0) << watcher.story();
  EXPECT_EQ(tray_lines(), std::vector<std::string>{"Anwendung beenden"});
}

// The X server going away under the XEmbed icon ends the tray only: one
// notice, and the program keeps its scheduler and ends normally.
TEST_F(XembedTray, AnXServerThatGoesAwayEndsTheTrayOnly) {
  testsupport::PrivateBus bus(root_);
  start_program({"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_TRUE(wait_for_icon()) << diagnostics();
  ASSERT_TRUE(wait_for([&] { return backup_ran(); })) << diagnostics();

  trayer_->signal(SIGKILL);
  (void)trayer_->wait(seconds(10));
  xvfb_->crash();
  const std::string notice =
      "Morvane: tray icon unavailable: the X display \"" + display_ + "\" went away\n";
  ASSERT_TRUE(wait_for([&] { return read_file(root_ / "err").find(notice) != std::string::npos; },
                       seconds(20)))
      << diagnostics();
  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait(), 0) << diagnostics();
  const std::string err = read_file(root_ / "err");
  EXPECT_EQ(err.find(notice), err.rfind(notice)) << err;  // reported once
}

// ---------------------------------------------------------------------------
// Neither a session bus nor an X display.

TEST_F(TrayProgram, HeadlessReportsOnceAndKeepsBackingUp) {
  start_program({});
  const std::string expected = kBanner + testsupport::kHeadlessTrayNotice;
  ASSERT_TRUE(wait_for([&] {
    return backup_ran() && read_file(root_ / "err").size() >= expected.size();
  })) << diagnostics();
  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait(), 0) << diagnostics();
  EXPECT_EQ(read_file(root_ / "err"), expected);
  EXPECT_TRUE(tray_lines().empty());
  EXPECT_NE(read_file(root_ / "backup.log").find("INFO:app:Füge Repo A zum Scheduler hinzu.\n"),
            std::string::npos);
}

}  // namespace
