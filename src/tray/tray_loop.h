#pragma once

// What each platform's icon gives tray::Icon, private to the tray layer: the
// event loop behind Icon::run(), stop() and wait_until_ended(), which
// tray.cpp forwards to it. The platform (tray_linux.cpp, tray_win32.cpp)
// defines make_loop().

#include <chrono>
#include <memory>
#include <string>

#include "tray/tray.h"

namespace tray::detail {

// The loop of one icon, with the thread rules and promises of Icon's
// members of the same names.
class Loop {
 public:
  Loop() = default;
  virtual ~Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  virtual void run() = 0;
  virtual void stop() = 0;
  [[nodiscard]] virtual bool wait_until_ended(std::chrono::milliseconds limit) = 0;
};

// Calls the handler of `entry`, one of `icon`'s menu entries: empty when it
// returns, otherwise why it failed, naming the entry.
[[nodiscard]] std::string call_handler(Icon& icon, const MenuEntry& entry);

// The platform's loop for `icon`, whose parts are checked; nothing is shown
// before run().
[[nodiscard]] std::unique_ptr<Loop> make_loop(Icon& icon);

}  // namespace tray::detail
