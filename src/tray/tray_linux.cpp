// The Linux tray icon's life: the environment read at construction, the
// loop on GLib's default main context from run() to the end, the handlers'
// calls and the way stop() reaches the loop. The icon is shown by the
// StatusNotifierItem (tray_sni_linux.cpp) where a session bus is, and by the
// XEmbed icon (tray_xembed_linux.cpp) where it is not but an X display is.

#include "tray/tray_linux.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tray {
namespace detail {
namespace {

std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

std::string take_message(GError* error) {
  std::string message = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return message;
}

LinuxIcon::LinuxIcon(Icon& icon) : owner(icon) {
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  bus_address = env("DBUS_SESSION_BUS_ADDRESS");
  runtime_dir = env("XDG_RUNTIME_DIR");
  display = env("DISPLAY");
}

void LinuxIcon::run() {
  {
    std::lock_guard lock(context_mutex);
    if (ran) throw std::logic_error("tray::Icon::run() may be called only once");
    ran = true;
    if (stop_requested) return;
    active = true;
  }
  struct Ended {
    LinuxIcon& impl;
    ~Ended() {
      {
        std::lock_guard lock(impl.context_mutex);
        impl.active = false;
      }
      impl.ended.notify_all();
    }
  } ended_guard{*this};
  GMainContext* loop_context = g_main_context_default();
  if (!g_main_context_acquire(loop_context)) {
    throw Error("GLib's default main context is in use by another thread");
  }
  {
    std::lock_guard lock(context_mutex);
    context = loop_context;
  }
  struct Finish {
    LinuxIcon& impl;
    GMainContext* loop_context;
    ~Finish() {
      impl.cleanup();
      {
        std::lock_guard lock(impl.context_mutex);
        impl.context = nullptr;
      }
      g_main_context_release(loop_context);
    }
  } finish{*this, loop_context};

  start();
  // stop() sets the flag before it wakes the context, so no wake-up is lost.
  while (!stop_requested && failure.empty()) g_main_context_iteration(loop_context, TRUE);
  if (!failure.empty()) throw Error(one_line(failure));
}

void LinuxIcon::stop() {
  {
    std::lock_guard lock(handler_mutex);
    stop_requested = true;
  }
  std::lock_guard lock(context_mutex);
  if (context) g_main_context_wakeup(context);
}

bool LinuxIcon::wait_until_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(context_mutex);
  return ended.wait_for(lock, limit, [this] { return !active; });
}

void LinuxIcon::fail(std::string why) {
  if (failure.empty()) failure = std::move(why);
}

void LinuxIcon::lost_display() {
  stop_requested = true;  // no handler from here on
  if (owner.lost_report())
    owner.lost_report()(fmt::format("the X display \"{}\" went away", display));
  {
    std::lock_guard lock(context_mutex);
    active = false;
  }
  ended.notify_all();
  for (;;) ::pause();
}

void LinuxIcon::activate(std::size_t index) {
  std::lock_guard lock(handler_mutex);
  if (stop_requested || !failure.empty() || index >= owner.menu().size()) return;
  std::string why = call_handler(owner, owner.menu()[index]);
  if (!why.empty()) fail(std::move(why));
}

void LinuxIcon::start() {
  std::string no_bus;
  if (start_bus(&no_bus)) return;
  std::string no_display;
  if (!show_xembed(&no_display)) throw Error(one_line(no_bus + "; " + no_display));
}

void LinuxIcon::cleanup() {
  {
    std::lock_guard lock(handler_mutex);
    stop_requested = true;  // no handler from here on
  }
  xembed.reset();  // off the X tray
  leave_bus();
  // Lets callbacks already queued (a cancelled registration) see the end.
  for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) {
    g_main_context_iteration(nullptr, FALSE);
  }
  free_bus();
}

std::unique_ptr<Loop> make_loop(Icon& icon) {
  return std::make_unique<LinuxIcon>(icon);
}

}  // namespace detail

}  // namespace tray
