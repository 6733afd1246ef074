#pragma once

// What the Linux tray's three files share, private to the tray layer:
// tray_linux.cpp runs the icon's loop and its life from run() to the end,
// tray_sni_linux.cpp serves the icon as a StatusNotifierItem with a
// com.canonical.dbusmenu menu on the D-Bus session bus, and
// tray_xembed_linux.cpp shows it as an XEmbed icon through GTK 3 where no
// StatusNotifierWatcher is there but an X display is.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "tray/tray.h"
#include "tray/tray_loop.h"

namespace tray::detail {

// The XEmbed icon's GTK objects, made the first time it is shown; destroying
// it removes the icon from the X tray (tray_xembed_linux.cpp).
struct XembedIcon;
struct XembedIconDeleter {
  void operator()(XembedIcon* icon) const;
};

// The icon's loop and what it serves (the icon's Loop). Members marked "tray
// thread" are used by the thread in run() only; the others say how they are
// guarded.
struct LinuxIcon : Loop {
  explicit LinuxIcon(Icon& icon);

  // Lifecycle (tray_linux.cpp).
  void run() override;
  void stop() override;
  bool wait_until_ended(std::chrono::milliseconds limit) override;

  // Tray thread, lifecycle (tray_linux.cpp).
  void start();
  void cleanup();
  void fail(std::string why);
  [[noreturn]] void lost_display();
  void activate(std::size_t index);

  // Tray thread, the StatusNotifierItem (tray_sni_linux.cpp).
  // Connects to the session bus and offers the item there; false, saying
  // why, when there is no bus to connect to. Throws Error when the bus
  // refuses the item.
  bool start_bus(std::string* why);
  void register_with_watcher();
  void on_bus_closed();
  // Takes the item off the bus and closes the connection; free_bus() then
  // frees what is left once queued callbacks have seen the end.
  void leave_bus();
  void free_bus();
  GVariant* item_property(std::string_view name);
  GVariant* menu_property(std::string_view name);
  GVariant* item_properties(int id, GVariant* names);
  GVariant* layout(int id, int depth, GVariant* names);
  void item_call(const std::string& method, GVariant* args, GDBusMethodInvocation* invocation);
  void menu_call(const std::string& method, GVariant* args, GDBusMethodInvocation* invocation);
  [[nodiscard]] bool known_id(int id) const { return id >= 0 && id <= entry_count(); }
  [[nodiscard]] int entry_count() const { return static_cast<int>(owner.menu().size()); }

  // Tray thread, the XEmbed icon (tray_xembed_linux.cpp).
  // Shows the icon in an X tray, made on first use; false, saying why, when
  // there is no X display or GTK 3 cannot serve it.
  bool show_xembed(std::string* why);
  void hide_xembed();

  Icon& owner;

  // Read from the environment at construction, on the constructing thread.
  std::string bus_address;  // empty: none given
  std::string runtime_dir;  // XDG_RUNTIME_DIR, where a bus socket may be
  std::string display;      // empty: none

  std::atomic<bool> stop_requested{false};
  // Held while a handler runs, and by stop() while it sets stop_requested,
  // so that no handler starts after stop() returned on another thread.
  std::recursive_mutex handler_mutex;

  std::mutex context_mutex;         // guards context, ran and active
  std::condition_variable ended;    // notified when active becomes false
  GMainContext* context = nullptr;  // the loop's context while run() is under way
  bool ran = false;
  bool active = false;  // run() is under way and has not yet returned

  // Tray thread.
  std::string failure;
  GDBusConnection* bus = nullptr;
  gulong closed_handler = 0;
  guint item_object = 0, menu_object = 0, watch = 0;
  GCancellable* cancellable = nullptr;
  std::string service;  // the bus name given to the watcher
  std::unique_ptr<XembedIcon, XembedIconDeleter> xembed;
};

// A GError's message, the error freed.
[[nodiscard]] std::string take_message(GError* error);

}  // namespace tray::detail
