// The Linux icon's loop: where it finds a session bus or says why it cannot,
// and the item it serves on a private bus.

#include "tray/tray.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "tests/support/support_files.h"
#include "tests/support/tray_support.h"

#ifdef __SANITIZE_THREAD__
// GLib's own synchronisation (futexes, its atomics) is invisible to
// ThreadSanitizer, which then reports GLib's hand-offs between the loop's
// thread and GDBus's worker as races. Our code's races are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\n";
}
#endif

namespace tray {
namespace {

using testsupport::TempDir;
using Vars = std::map<std::string, std::optional<std::string>>;

// Sets (or, for nullopt, removes) environment variables while it lives. Only
// while no other thread runs.
class ScopedEnv {
 public:
  explicit ScopedEnv(const Vars& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  Vars saved_;
};

TEST(Icon, WithoutBusAndDisplayTheLoopFailsSayingWhy) {
  TempDir dir;
  struct Case {
    Vars env;
    std::string message;  // the start of Error's message
  };
  const Case cases[] = {
      {{{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"XDG_RUNTIME_DIR", std::nullopt},
        {"DISPLAY", std::nullopt}},
       "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are not set); "
       "no X display (DISPLAY is not set)"},
      {{{"DBUS_SESSION_BUS_ADDRESS", ""},
        {"XDG_RUNTIME_DIR", dir.path().string()},
        {"DISPLAY", ""}},
       "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set and there is no " +
           (dir.path() / "bus").string() + "); no X display (DISPLAY is not set)"},
      {{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "none").string()},
        {"DISPLAY", std::nullopt}},
       "cannot connect to the D-Bus session bus: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::optional<Icon> icon;
    {
      ScopedEnv env(c.env);
      icon.emplace("Name", Image::create("RGB", 2, 2, "red"), "Title",
                   std::vector<MenuEntry>{{"A", [](Icon&, const MenuEntry&) {}}});
    }
    try {
      icon->run();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.substr(0, c.message.size()), c.message) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
    EXPECT_TRUE(icon->wait_until_ended(std::chrono::seconds(0)));
  }
}

// A client of the private bus, for looking at the icon as a host does. Its
// connection belongs to a main context of its own, not to the default one
// that the icon's loop owns; it makes blocking calls only.
class BusClient {
 public:
  explicit BusClient(const std::string& address) : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_main_context_pop_thread_default(context_);
    if (!bus_) {
      g_main_context_unref(context_);
      throw std::runtime_error(error->message);
    }
  }
  ~BusClient() {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
    }
    g_main_context_unref(context_);
  }
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  // The first name on the bus that starts with `prefix`, or "".
  std::string name_with_prefix(const std::string& prefix) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    std::string found;
    if (!reply) return found;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name)) {
      if (found.empty() && std::string(name).rfind(prefix, 0) == 0) found = name;
    }
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return found;
  }

  // Sends the menu event "clicked" for item `id`; the error text, or "".
  std::string click(const std::string& owner, int id) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, owner.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
      return "";
    }
    std::string message = error->message;
    g_error_free(error);
    return message;
  }

 private:
  GMainContext* context_;
  GDBusConnection* bus_ = nullptr;
};

TEST(IconOnABus, CallsHandlersOnItsThreadAndLeavesTheBusWhenStoppedFromAnother) {
  TempDir dir;
  testsupport::PrivateBus bus(dir.path());
  struct Call {
    std::thread::id thread;
    const Icon* icon;
    std::string entry;
  };
  std::vector<Call> calls;  // written by the loop's thread while the test waits
  std::atomic<int> call_count{0};
  std::optional<Icon> icon;
  {
    ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"DISPLAY", std::nullopt}});
    std::vector<MenuEntry> menu;
    for (const char* text : {"A", "B"}) {
      menu.push_back({text, [&](Icon& i, const MenuEntry& e) {
                        calls.push_back({std::this_thread::get_id(), &i, e.text});
                        ++call_count;
                      }});
    }
    icon.emplace("Name", Image::create("RGB", 2, 2, "red"), "Title", std::move(menu));
  }
  std::string failure;
  std::thread loop([&] {
    try {
      icon->run();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  const std::thread::id loop_thread = loop.get_id();

  BusClient client(bus.address());
  std::string item;
  EXPECT_TRUE(testsupport::wait_for(
      [&] { return !(item = client.name_with_prefix("org.kde.StatusNotifierItem-")).empty(); },
      std::chrono::seconds(20)));
  if (!item.empty()) {
    EXPECT_EQ(client.click(item, 2), "");
    EXPECT_EQ(client.click(item, 1), "");
    EXPECT_NE(client.click(item, 7), "");
    EXPECT_TRUE(testsupport::wait_for([&] { return call_count == 2; }));
  }

  icon->stop();
  EXPECT_TRUE(icon->wait_until_ended(std::chrono::seconds(20)));
  loop.join();
  EXPECT_EQ(failure, "");
  ASSERT_EQ(calls.size(), 2u);
  for (const Call& call : calls) {
    EXPECT_EQ(call.thread, loop_thread);
    EXPECT_EQ(call.icon, &*icon);
  }
  EXPECT_EQ(calls[0].entry, "B");
  EXPECT_EQ(calls[1].entry, "A");
  EXPECT_TRUE(testsupport::wait_for(
      [&] { return client.name_with_prefix("org.kde.StatusNotifierItem-").empty(); },
      std::chrono::seconds(20)));
}

}  // namespace
}  // namespace tray
