// The tray icon as an XEmbed icon (GTK 3's GtkStatusIcon), for X trays that
// know no StatusNotifierWatcher. GTK is loaded with dlopen() only when the
// icon is first needed, so a machine served over D-Bus, or a headless one,
// never maps it.

#include "tray/tray_linux.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include <fmt/format.h>
// Only the declarations: the functions are looked up at run time. GtkStatusIcon
// and gtk_menu_popup() are deprecated, but they are what XEmbed trays speak.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>

namespace tray::detail {
namespace {

// The icon whose XEmbed form uses the X display; set on the tray thread.
std::atomic<LinuxIcon*> xembed_icon{nullptr};

// Xlib's answer to a broken connection is to end the process once its I/O
// error handler returns, and GDK's handler ends it too. The tray must not take
// the backups down with it, so this handler never returns: it reports the loss
// and parks the tray thread, which holds Xlib's display lock, for the rest of
// the process. Nothing touches the display again.
[[noreturn]] int x_connection_lost(void* /*display*/);

// Installs x_connection_lost over GDK's handler, from GTK's own libX11.
bool guard_x_connection(void* gtk_library, std::string* why) {
  using Handler = int (*)(void*);
  using SetHandler = Handler (*)(Handler);
  auto set_handler = reinterpret_cast<SetHandler>(::dlsym(gtk_library, "XSetIOErrorHandler"));
  if (!set_handler) {
    *why = "GTK 3's libX11 lacks XSetIOErrorHandler";
    return false;
  }
  (void)set_handler(&x_connection_lost);
  return true;
}

// GTK 3, looked up at run time.
struct Gtk {
  void* library;  // the dlopen() handle, which also reaches GTK's libX11
  decltype(&gtk_disable_setlocale) disable_setlocale;
  decltype(&gdk_set_allowed_backends) set_allowed_backends;
  decltype(&gtk_init_check) init_check;
  decltype(&gdk_pixbuf_new_from_data) pixbuf_new_from_data;
  decltype(&gtk_status_icon_new) status_icon_new;
  decltype(&gtk_status_icon_set_name) status_icon_set_name;
  decltype(&gtk_status_icon_set_title) status_icon_set_title;
  decltype(&gtk_status_icon_set_tooltip_text) status_icon_set_tooltip_text;
  decltype(&gtk_status_icon_set_from_pixbuf) status_icon_set_from_pixbuf;
  decltype(&gtk_status_icon_set_visible) status_icon_set_visible;
  decltype(&gtk_status_icon_position_menu) status_icon_position_menu;
  decltype(&gtk_menu_new) menu_new;
  decltype(&gtk_menu_item_new_with_label) menu_item_new_with_label;
  decltype(&gtk_menu_shell_append) menu_shell_append;
  decltype(&gtk_menu_popup) menu_popup;
  decltype(&gtk_widget_show_all) widget_show_all;
  decltype(&gtk_widget_destroy) widget_destroy;
  decltype(&gtk_get_current_event_time) get_current_event_time;
  decltype(&gdk_display_get_default) display_get_default;
  decltype(&gdk_display_flush) display_flush;
};

template <typename Fn>
bool look_up(void* library, const char* symbol, Fn& fn, std::string* why) {
  fn = reinterpret_cast<Fn>(::dlsym(library, symbol));
  if (!fn) *why = fmt::format("GTK 3 lacks {}", symbol);
  return fn != nullptr;
}

// GTK, loaded and initialised for `display` on first success. Only the thread
// that owns GLib's default main context calls this and uses what it returns,
// which keeps every use of GTK on one thread at a time. GTK stays loaded for
// the life of the process.
const Gtk* gtk_for(const std::string& display, std::string* why) {
  static Gtk* loaded = nullptr;
  static bool initialised = false;
  if (!loaded) {
    void* library = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* error = ::dlerror();
      *why =
          fmt::format("cannot load GTK 3 for the X display: {}", error ? error : "dlopen failed");
      return nullptr;
    }
    auto gtk = std::make_unique<Gtk>();
    gtk->library = library;
    bool ok =
        look_up(library, "gtk_disable_setlocale", gtk->disable_setlocale, why) &&
        look_up(library, "gdk_set_allowed_backends", gtk->set_allowed_backends, why) &&
        look_up(library, "gtk_init_check", gtk->init_check, why) &&
        look_up(library, "gdk_pixbuf_new_from_data", gtk->pixbuf_new_from_data, why) &&
        look_up(library, "gtk_status_icon_new", gtk->status_icon_new, why) &&
        look_up(library, "gtk_status_icon_set_name", gtk->status_icon_set_name, why) &&
        look_up(library, "gtk_status_icon_set_title", gtk->status_icon_set_title, why) &&
        look_up(library, "gtk_status_icon_set_tooltip_text", gtk->status_icon_set_tooltip_text,
                why) &&
        look_up(library, "gtk_status_icon_set_from_pixbuf", gtk->status_icon_set_from_pixbuf,
                why) &&
        look_up(library, "gtk_status_icon_set_visible", gtk->status_icon_set_visible, why) &&
        look_up(library, "gtk_status_icon_position_menu", gtk->status_icon_position_menu, why) &&
        look_up(library, "gtk_menu_new", gtk->menu_new, why) &&
        look_up(library, "gtk_menu_item_new_with_label", gtk->menu_item_new_with_label, why) &&
        look_up(library, "gtk_menu_shell_append", gtk->menu_shell_append, why) &&
        look_up(library, "gtk_menu_popup", gtk->menu_popup, why) &&
        look_up(library, "gtk_widget_show_all", gtk->widget_show_all, why) &&
        look_up(library, "gtk_widget_destroy", gtk->widget_destroy, why) &&
        look_up(library, "gtk_get_current_event_time", gtk->get_current_event_time, why) &&
        look_up(library, "gdk_display_get_default", gtk->display_get_default, why) &&
        look_up(library, "gdk_display_flush", gtk->display_flush, why);
    if (!ok) return nullptr;  // the library stays mapped; GTK cannot be unloaded safely
    loaded = gtk.release();
  }
  if (!initialised) {
    // GTK would otherwise set the locale of the whole process from its thread.
    loaded->disable_setlocale();
    loaded->set_allowed_backends("x11");
    std::string program = "morvane-tray", option = "--display", name = display;
    char* args[] = {program.data(), option.data(), name.data(), nullptr};
    char** argv = args;
    int argc = 3;
    if (!loaded->init_check(&argc, &argv)) {
      *why = fmt::format("cannot open X display \"{}\"", display);
      return nullptr;
    }
    if (!guard_x_connection(loaded->library, why)) return nullptr;
    initialised = true;
  }
  return loaded;
}

}  // namespace

// The XEmbed icon's GTK objects, made the first time the icon is shown in an
// X tray and kept, hidden while a watcher shows the item, until the end.
// Tray thread only.
struct XembedIcon {
  XembedIcon(LinuxIcon& impl, const Gtk* library);
  ~XembedIcon();
  XembedIcon(const XembedIcon&) = delete;
  XembedIcon& operator=(const XembedIcon&) = delete;

  LinuxIcon& owner;
  const Gtk* gtk;
  GtkStatusIcon* status_icon = nullptr;
  GtkWidget* menu = nullptr;  // a reference of its own, sunk
};

namespace {

void popup_menu(XembedIcon* xembed, guint button, guint32 time) {
  xembed->gtk->menu_popup(reinterpret_cast<GtkMenu*>(xembed->menu), nullptr, nullptr,
                          xembed->gtk->status_icon_position_menu, xembed->status_icon, button,
                          time);
}

void status_icon_activated(GtkStatusIcon*, gpointer self) {
  auto* xembed = static_cast<XembedIcon*>(self);
  popup_menu(xembed, 0, xembed->gtk->get_current_event_time());
}

void status_icon_popup(GtkStatusIcon*, guint button, guint time, gpointer self) {
  popup_menu(static_cast<XembedIcon*>(self), button, time);
}

void gtk_item_activated(GtkMenuItem* item, gpointer self) {
  auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), "morvane-entry"));
  static_cast<XembedIcon*>(self)->owner.activate(index);
}

int x_connection_lost(void* /*display*/) {
  if (LinuxIcon* icon = xembed_icon.load()) icon->lost_display();
  for (;;) ::pause();
}

}  // namespace

XembedIcon::XembedIcon(LinuxIcon& impl, const Gtk* library) : owner(impl), gtk(library) {
  const Icon& icon = owner.owner;
  const Image& picture = icon.picture();
  // The pixel data stays with the icon's picture, which outlives the pixbuf.
  GdkPixbuf* pixbuf =
      gtk->pixbuf_new_from_data(picture.rgb().data(), GDK_COLORSPACE_RGB, FALSE, 8, picture.width(),
                                picture.height(), picture.width() * 3, nullptr, nullptr);
  status_icon = gtk->status_icon_new();
  gtk->status_icon_set_name(status_icon, icon.name().c_str());
  gtk->status_icon_set_title(status_icon, icon.title().c_str());
  gtk->status_icon_set_tooltip_text(status_icon, icon.title().c_str());
  gtk->status_icon_set_from_pixbuf(status_icon, pixbuf);
  g_object_unref(pixbuf);

  menu = gtk->menu_new();
  g_object_ref_sink(menu);
  for (std::size_t i = 0; i < icon.menu().size(); ++i) {
    GtkWidget* item = gtk->menu_item_new_with_label(icon.menu()[i].text.c_str());
    g_object_set_data(G_OBJECT(item), "morvane-entry", GSIZE_TO_POINTER(i));
    g_signal_connect(item, "activate", G_CALLBACK(gtk_item_activated), this);
    gtk->menu_shell_append(reinterpret_cast<GtkMenuShell*>(menu), item);
  }
  gtk->widget_show_all(menu);
  g_signal_connect(status_icon, "activate", G_CALLBACK(status_icon_activated), this);
  g_signal_connect(status_icon, "popup-menu", G_CALLBACK(status_icon_popup), this);
}

XembedIcon::~XembedIcon() {
  xembed_icon.store(nullptr);
  g_signal_handlers_disconnect_by_data(status_icon, this);
  gtk->status_icon_set_visible(status_icon, FALSE);
  g_object_unref(status_icon);
  gtk->widget_destroy(menu);
  g_object_unref(menu);
  gtk->display_flush(gtk->display_get_default());
}

void XembedIconDeleter::operator()(XembedIcon* icon) const {
  delete icon;
}

bool LinuxIcon::show_xembed(std::string* why) {
  if (!xembed) {
    if (display.empty()) {
      *why = "no X display (DISPLAY is not set)";
      return false;
    }
    const Gtk* gtk = gtk_for(display, why);
    if (!gtk) return false;
    xembed_icon.store(this);
    xembed.reset(new XembedIcon(*this, gtk));
  }
  xembed->gtk->status_icon_set_visible(xembed->status_icon, TRUE);
  return true;
}

void LinuxIcon::hide_xembed() {
  if (!xembed) return;
  xembed->gtk->status_icon_set_visible(xembed->status_icon, FALSE);
  xembed->gtk->display_flush(xembed->gtk->display_get_default());
}

}  // namespace tray::detail
