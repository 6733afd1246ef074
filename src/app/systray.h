#pragma once

// The tray icon "MeinApp": a green square with the title "Meine Anwendung"
// and the menu "Anzeigen", "Verstecken", "Beenden", shown on a tray thread of
// its own; "Beenden" ends the program.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "app/app.h"
#include "tray/tray.h"

namespace app {

// Owns the tray icon and the handlers of its menu. The program has no window:
// "Anzeigen" and "Verstecken" only print a line; "Beenden" prints one, clears
// `running`, stops the icon and asks for the end of the program.
//
// Threads: construct it and call create_systray() or start_systray_thread()
// on one thread (the main thread). The tray thread runs the icon's event loop
// and calls the handlers; the handlers may also be called on any other
// thread. `running` may be read from any thread. The tray thread is never
// joined and never keeps the process alive; it shares the icon, which lives
// as long as either of them. The destructor stops the icon and waits, a few
// seconds at most, until the loop has removed it: no handler runs on a
// destroyed object, and the loop is done before the process exits.
class SystrayApp {
 public:
  // `request_end` asks for the end of the program when "Beenden" is chosen;
  // by default the main sequence's request_stop(), which shuts the scheduler
  // down.
  explicit SystrayApp(std::function<void()> request_end = request_stop);
  ~SystrayApp();
  SystrayApp(const SystrayApp&) = delete;
  SystrayApp& operator=(const SystrayApp&) = delete;

  // Builds the picture, the menu and the icon and stores it in `icon`;
  // nothing is shown yet. Throws when one of them cannot be made.
  void create_systray();

  // Calls create_systray(), then starts the tray thread, whose body is the
  // icon's event loop, and returns the thread's id; the thread is detached. A
  // failure of the loop (no tray can be reached) ends the tray thread only,
  // with one line on standard error.
  std::thread::id start_systray_thread();

  // The menu's handlers. The tray passes the icon and the chosen entry; both
  // are optional and not used.
  void show_window(tray::Icon* icon = nullptr, const tray::MenuEntry* item = nullptr);
  void hide_window(tray::Icon* icon = nullptr, const tray::MenuEntry* item = nullptr);
  void quit_application(tray::Icon* icon = nullptr, const tray::MenuEntry* item = nullptr);

  // Returns once `running` is false, looking every 0.1 seconds.
  void wait_for_quit();

  std::shared_ptr<tray::Icon> icon;  // absent until create_systray()
  std::atomic<bool> running{true};   // false once "Beenden" was chosen

 private:
  std::function<void()> request_end_;
};

}  // namespace app
