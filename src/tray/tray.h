#pragma once

// The system-tray icon service: an icon made of a name, a picture, a title
// and a menu of text entries with handlers, shown by an event loop that runs
// on the thread calling Icon::run() and calls the handlers on that thread.
// tray.cpp holds what every platform shares (colours, pictures, the checks of
// an icon's parts); each platform adds the icon's event loop (tray_linux.cpp
// with tray_sni_linux.cpp and tray_xembed_linux.cpp; tray_win32.cpp).
// This header is all the application sees of it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tray {

namespace detail {
class Loop;
}  // namespace detail

// A failure of the event loop: no tray host can be reached, or the one in use
// went away. The message is one line.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Rgb {
  std::uint8_t red = 0, green = 0, blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The colour named by a CSS colour keyword ("green" is 0, 128, 0), compared
// without regard to ASCII case. Throws std::invalid_argument naming the text
// for a name it does not know.
[[nodiscard]] Rgb named_colour(std::string_view name);

// A picture in memory: width × height pixels of three 8-bit channels, red,
// green and blue, row by row from the top left. A value; copies are deep.
class Image {
 public:
  // A picture of pixel format `mode` (only "RGB") and the given size, every
  // pixel in the colour `fill` names (named_colour). Throws
  // std::invalid_argument for another format, a size outside 1..kMaxSide or
  // an unknown colour.
  [[nodiscard]] static Image create(std::string_view mode, int width, int height,
                                    std::string_view fill);

  static constexpr int kMaxSide = 1024;

  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }
  // width() * height() * 3 bytes.
  [[nodiscard]] const std::vector<std::uint8_t>& rgb() const { return rgb_; }
  [[nodiscard]] Rgb pixel(int x, int y) const;

 private:
  Image(int width, int height, std::vector<std::uint8_t> rgb)
      : width_(width), height_(height), rgb_(std::move(rgb)) {}
  int width_;
  int height_;
  std::vector<std::uint8_t> rgb_;
};

class Icon;

// One menu entry: its text and what choosing it does. The handler is called
// on the thread of the icon's event loop with the icon and the entry.
struct MenuEntry {
  std::string text;
  std::function<void(Icon&, const MenuEntry&)> handler;
};

// A tray icon. Construction only checks and keeps the parts; nothing is
// shown before run().
//
// run() is the event loop: it shows the icon where a tray host can be
// reached, serves its menu, and returns only after stop(). On Linux the icon
// is a StatusNotifierItem with a com.canonical.dbusmenu menu on the D-Bus
// session bus, registered with the org.kde.StatusNotifierWatcher now and
// whenever a watcher appears later (a panel restart); where no watcher is
// there but an X display is, it is an XEmbed icon (GTK 3, loaded only then)
// until a watcher appears. Where there is neither a session bus nor an X
// display, when the only host in use goes away for good, or when a handler
// throws, run() removes the icon and throws Error.
//
// On Windows the icon is a notification-area icon of a hidden window that
// the loop's thread owns; a click on it opens the menu as a popup menu, and
// the icon is added again whenever the taskbar is made anew (Explorer
// restarted) and, where no taskbar is there yet, when it comes. Where the
// process has no interactive desktop (a service, a task run without the
// user's session), where no window can be made, or when a handler throws,
// run() removes the icon and throws Error.
//
// Threads: construct on any thread (the tray reads the process environment
// here, never later); run() once, on the thread that is to own the loop (on
// Linux it owns GLib's default main context meanwhile; nothing else in the
// process may iterate it); the accessors from any thread; stop() from any
// thread, a handler included. The icon must not be destroyed while run() is
// under way.
class Icon {
 public:
  // Throws std::invalid_argument for an empty name or an entry without a
  // handler.
  Icon(std::string name, Image picture, std::string title, std::vector<MenuEntry> menu);
  ~Icon();
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const Image& picture() const { return picture_; }
  [[nodiscard]] const std::string& title() const { return title_; }
  [[nodiscard]] const std::vector<MenuEntry>& menu() const { return menu_; }

  // Shows the icon and serves it until stop(); then removes it from the tray
  // and returns. Returns at once when stop() came first. Throws Error when no
  // tray can be served (see above) and std::logic_error on a second call.
  void run();

  // Ends run(): the icon is removed and the loop returns. From a handler it
  // returns at once and the loop ends after that handler; from another
  // thread it waits for a handler under way, and no handler starts after it.
  // Final; idempotent.
  void stop();

  // How to report a loss that cannot unwind run(): on Linux, the connection
  // to the X display breaking under the XEmbed icon, which Xlib reports from
  // inside its own calls and would otherwise answer by ending the process.
  // `report` gets a one-line reason, on the loop's thread; run() then never
  // returns (its thread stays parked for the rest of the process, touching
  // nothing) and wait_until_ended() counts the loop as ended. Call before
  // run().
  void on_lost(std::function<void(const std::string&)> report);
  [[nodiscard]] const std::function<void(const std::string&)>& lost_report() const {
    return lost_report_;
  }

  // Waits until run() has removed the icon and returned, at most `limit`;
  // true when it has, or when it was not under way. For a clean end of the
  // process after stop(): on Linux the loop's last calls into Xlib must not
  // overlap the process's exit, which tears Xlib's locks down.
  [[nodiscard]] bool wait_until_ended(std::chrono::milliseconds limit);

 private:
  std::string name_;
  Image picture_;
  std::string title_;
  std::vector<MenuEntry> menu_;
  std::function<void(const std::string&)> lost_report_;
  // The platform's part: the event loop and what it shows
  // (tray/tray_loop.h), made once the parts are checked.
  std::unique_ptr<detail::Loop> loop_;
};

}  // namespace tray
