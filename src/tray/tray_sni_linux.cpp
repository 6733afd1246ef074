// The tray icon as a StatusNotifierItem with a com.canonical.dbusmenu menu
// on the D-Bus session bus (GDBus), registered with the
// org.kde.StatusNotifierWatcher now and whenever a watcher appears later.
// While no watcher takes the item, the XEmbed icon stands in for it.

#include "tray/tray_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tray::detail {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/MenuBar";
constexpr int kCallTimeoutMs = 10000;
constexpr guint32 kLayoutRevision = 1;  // the menu never changes

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// Parsed once; kept for the life of the process.
GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// dbusmenu reads "_" as the mark of an access key; "__" is a plain "_".
std::string menu_label(const std::string& text) {
  std::string label;
  for (char c : text) {
    label += c;
    if (c == '_') label += '_';
  }
  return label;
}

GVariant* no_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// The picture as StatusNotifierItem wants it: one ARGB32 pixmap in network
// byte order (A, R, G, B per pixel), opaque.
GVariant* pixmaps(const Image& picture) {
  const std::vector<std::uint8_t>& rgb = picture.rgb();
  std::vector<std::uint8_t> argb;
  argb.reserve(rgb.size() / 3 * 4);
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    argb.push_back(0xff);
    argb.push_back(rgb[i]);
    argb.push_back(rgb[i + 1]);
    argb.push_back(rgb[i + 2]);
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* pixmap = g_variant_new("(ii@ay)", picture.width(), picture.height(), bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
}

void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<LinuxIcon*>(self)->item_call(method, args, invocation);
}

GVariant* item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                   GError**, gpointer self) {
  return static_cast<LinuxIcon*>(self)->item_property(name);
}

void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<LinuxIcon*>(self)->menu_call(method, args, invocation);
}

GVariant* menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                   GError**, gpointer self) {
  return static_cast<LinuxIcon*>(self)->menu_property(name);
}

const GDBusInterfaceVTable kItemVTable = {item_method, item_get, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {menu_method, menu_get, nullptr, {}};

void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  static_cast<LinuxIcon*>(self)->register_with_watcher();
}

void watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  std::string why;
  // Without an X display: wait for a watcher.
  (void)static_cast<LinuxIcon*>(self)->show_xembed(&why);
}

void registered_with_watcher(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (cancelled) return;
    std::string why;
    (void)static_cast<LinuxIcon*>(self)->show_xembed(&why);  // a watcher that refused us
    return;
  }
  g_variant_unref(reply);
  auto* impl = static_cast<LinuxIcon*>(self);
  impl->hide_xembed();
  // A host that kept a menu from an earlier registration reads it anew.
  g_dbus_connection_emit_signal(impl->bus, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                g_variant_new("(ui)", kLayoutRevision, 0), nullptr);
}

void bus_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
  static_cast<LinuxIcon*>(self)->on_bus_closed();
}

bool wanted(GVariant* names, const char* property) {
  if (!names || g_variant_n_children(names) == 0) return true;
  const gchar** list = g_variant_get_strv(names, nullptr);
  bool found = false;
  for (const gchar** name = list; *name; ++name) found = found || g_str_equal(*name, property);
  g_free(list);
  return found;
}

}  // namespace

bool LinuxIcon::start_bus(std::string* why) {
  if (bus_address.empty() && !runtime_dir.empty()) {
    // Where the session bus lives when the session manager does not say.
    const std::string socket = runtime_dir + "/bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      gchar* escaped = g_dbus_address_escape_value(socket.c_str());
      bus_address = std::string("unix:path=") + escaped;
      g_free(escaped);
    } else {
      *why = fmt::format(
          "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set and there is no {})", socket);
      return false;
    }
  } else if (bus_address.empty()) {
    *why = "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are not set)";
    return false;
  }
  // A connection of its own, not GLib's shared one, which would end the
  // process when the bus goes away. No autolaunch either: a bus started for
  // this program alone would have no tray on it.
  GError* error = nullptr;
  bus = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    *why = fmt::format("cannot connect to the D-Bus session bus: {}", take_message(error));
    return false;
  }

  g_dbus_connection_set_exit_on_close(bus, FALSE);
  closed_handler = g_signal_connect(bus, "closed", G_CALLBACK(bus_closed), this);
  cancellable = g_cancellable_new();
  item_object = g_dbus_connection_register_object(
      bus, kItemPath, g_dbus_node_info_lookup_interface(introspection(), kItemInterface),
      &kItemVTable, this, nullptr, &error);
  if (item_object == 0) throw Error("cannot offer the tray icon on D-Bus: " + take_message(error));
  menu_object = g_dbus_connection_register_object(
      bus, kMenuPath, g_dbus_node_info_lookup_interface(introspection(), kMenuInterface),
      &kMenuVTable, this, nullptr, &error);
  if (menu_object == 0) throw Error("cannot offer the tray menu on D-Bus: " + take_message(error));

  // The name hosts expect of an item; the unique name serves where it is taken.
  static std::atomic<int> serial{0};
  std::string name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++serial);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  guint32 outcome = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
  }
  service = outcome == 1 /* primary owner */ ? name : g_dbus_connection_get_unique_name(bus);

  // Calls watcher_vanished() at once when there is no watcher yet, and again
  // whenever one appears (watcher_appeared) or goes away.
  watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                         watcher_appeared, watcher_vanished, this, nullptr);
  return true;
}

void LinuxIcon::register_with_watcher() {
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", service.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable,
                         registered_with_watcher, this);
}

void LinuxIcon::on_bus_closed() {
  std::string no_display;
  if (!show_xembed(&no_display)) {
    fail("the D-Bus session bus went away; " + no_display);
  }
}

void LinuxIcon::leave_bus() {
  if (!bus) return;
  if (watch) g_bus_unwatch_name(watch);
  if (cancellable) g_cancellable_cancel(cancellable);
  if (item_object) g_dbus_connection_unregister_object(bus, item_object);
  if (menu_object) g_dbus_connection_unregister_object(bus, menu_object);
  if (closed_handler) g_signal_handler_disconnect(bus, closed_handler);
  // Closing drops the item's names, which tells the watcher it is gone.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
}

void LinuxIcon::free_bus() {
  if (bus) {
    g_object_unref(bus);
    bus = nullptr;
  }
  if (cancellable) {
    g_object_unref(cancellable);
    cancellable = nullptr;
  }
}

GVariant* LinuxIcon::item_property(std::string_view name) {
  const char* title = owner.title().c_str();
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(owner.name().c_str());
  if (name == "Title") return g_variant_new_string(title);
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return pixmaps(owner.picture());
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
  if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), title, "");
  if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return g_variant_new_string("");  // IconName and the other names: none
}

GVariant* LinuxIcon::menu_property(std::string_view name) {
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

// The properties of menu item `id` (0: the root) as a{sv}, those in `names`
// only unless it is empty.
GVariant* LinuxIcon::item_properties(int id, GVariant* names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    if (wanted(names, "children-display")) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
  } else {
    const std::string label = menu_label(owner.menu()[id - 1].text);
    if (wanted(names, "label")) {
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label.c_str()));
    }
    if (wanted(names, "enabled")) {
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    }
    if (wanted(names, "visible")) {
      g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
  }
  return g_variant_builder_end(&props);
}

GVariant* LinuxIcon::layout(int id, int depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    for (int child = 1; child <= entry_count(); ++child) {
      g_variant_builder_add(&children, "v", layout(child, depth - 1, names));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, item_properties(id, names), &children);
}

void LinuxIcon::item_call(const std::string& /*method*/, GVariant*,
                          GDBusMethodInvocation* invocation) {
  // Activate, SecondaryActivate, ContextMenu, Scroll: the item is a menu only
  // (ItemIsMenu), which the host shows itself.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void LinuxIcon::menu_call(const std::string& method, GVariant* args,
                          GDBusMethodInvocation* invocation) {
  auto unknown_id = [&](int id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "unknown menu item id %d", id);
  };
  if (method == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(args, "(ii@as)", &parent, &depth, &names);
    if (known_id(parent)) {
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(u@(ia{sv}av))", kLayoutRevision, layout(parent, depth, names)));
    } else {
      unknown_id(parent);
    }
    g_variant_unref(names);
  } else if (method == "GetGroupProperties") {
    GVariant *ids = nullptr, *names = nullptr;
    g_variant_get(args, "(@ai@as)", &ids, &names);
    GVariantBuilder result;
    g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
    gsize count = 0;
    const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, 4));
    for (int id = 0; id <= entry_count(); ++id) {
      if (count == 0 || std::find(list, list + count, id) != list + count) {
        g_variant_builder_add(&result, "(i@a{sv})", id, item_properties(id, names));
      }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &result));
    g_variant_unref(ids);
    g_variant_unref(names);
  } else if (method == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(args, "(i&s)", &id, &name);
    GVariant* props = known_id(id) ? item_properties(id, nullptr) : nullptr;
    GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    if (value) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (!props) {
      unknown_id(id);
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "menu item %d has no property %s", id, name);
    }
    if (props) g_variant_unref(g_variant_ref_sink(props));
  } else if (method == "Event" || method == "EventGroup") {
    std::vector<std::size_t> chosen;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // "clicked" runs an entry's handler; "opened", "closed" and "hovered"
    // (on the root, too) need nothing.
    auto take = [&](gint32 id, const gchar* event) {
      if (!known_id(id)) {
        g_variant_builder_add(&errors, "i", id);
        return false;
      }
      if (id > 0 && g_str_equal(event, "clicked")) {
        chosen.push_back(static_cast<std::size_t>(id - 1));
      }
      return true;
    };
    if (method == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(args, "(i&svu)", &id, &event, nullptr, nullptr);
      if (take(id, event)) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
      } else {
        unknown_id(id);
      }
      g_variant_builder_clear(&errors);
    } else {
      GVariantIter* events = nullptr;
      g_variant_get(args, "(a(isvu))", &events);
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) take(id, event);
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    }
    // The reply is out before a handler may end the program.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    for (std::size_t index : chosen) activate(index);
  } else if (method == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(args, "(i)", &id);
    if (known_id(id)) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else {
      unknown_id(id);
    }
  } else if (method == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(args, "(@ai)", &ids);
    gsize count = 0;
    const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, 4));
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (gsize i = 0; i < count; ++i) {
      if (!known_id(list[i])) g_variant_builder_add(&errors, "i", list[i]);
    }
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
    g_variant_unref(ids);
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "unknown method %s", method.c_str());
  }
}

}  // namespace tray::detail
