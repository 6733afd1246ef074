#include "app/systray.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/config/identity.h"
#include "app/config/settings.h"
#include "log/log.h"

namespace app {
namespace {

// The one report of a tray that cannot be shown, written to standard error
// whatever the log's destination: one line, one write.
void report_tray_failure(const std::string& what) {
  logging::print_to_stderr(
      logging::to_system_encoding(fmt::format("{}: tray icon unavailable: {}\n", APP_NAME, what)));
}

}  // namespace

SystrayApp::SystrayApp(std::function<void()> request_end) : request_end_(std::move(request_end)) {}

SystrayApp::~SystrayApp() {
  if (!icon) return;
  icon->stop();
  // The process ends soon after; the tray thread is to be done with the
  // display and the bus by then. Bounded, so that a hung display server
  // cannot hold the program up.
  (void)icon->wait_until_ended(std::chrono::seconds(3));
}

void SystrayApp::create_systray() {
  tray::Image picture = tray::Image::create("RGB", 64, 64, "green");
  std::vector<tray::MenuEntry> menu = {
      {"Anzeigen", [this](tray::Icon& i, const tray::MenuEntry& e) { show_window(&i, &e); }},
      {"Verstecken", [this](tray::Icon& i, const tray::MenuEntry& e) { hide_window(&i, &e); }},
      {"Beenden", [this](tray::Icon& i, const tray::MenuEntry& e) { quit_application(&i, &e); }},
  };
  icon = std::make_shared<tray::Icon>("MeinApp", std::move(picture), "Meine Anwendung",
                                      std::move(menu));
}

std::thread::id SystrayApp::start_systray_thread() {
  create_systray();
  icon->on_lost(report_tray_failure);
  std::thread thread([shown = icon] {
    try {
      shown->run();
    } catch (const std::exception& e) {
      report_tray_failure(e.what());
    } catch (...) {
      report_tray_failure("unknown error");
    }
  });
  const std::thread::id id = thread.get_id();
  thread.detach();
  return id;
}

void SystrayApp::show_window(tray::Icon* /*icon*/, const tray::MenuEntry* /*item*/) {
  logging::print_line("Fenster anzeigen");
}

void SystrayApp::hide_window(tray::Icon* /*icon*/, const tray::MenuEntry* /*item*/) {
  logging::print_line("Fenster verstecken");
}

void SystrayApp::quit_application(tray::Icon* /*icon*/, const tray::MenuEntry* /*item*/) {
  logging::print_line("Anwendung beenden");
  running.store(false);
  if (icon) icon->stop();
  if (request_end_) request_end_();
}

void SystrayApp::wait_for_quit() {
  while (running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace app
