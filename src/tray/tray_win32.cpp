// The Windows tray icon: a notification-area icon (Shell_NotifyIconW) owned by
// a hidden window of the tray thread, whose messages run() pumps. The picture
// becomes an icon in memory, the menu a popup menu opened from the icon, and
// the icon is added again whenever the taskbar is made anew (Explorer
// restarted).
//
// The window is a hidden top-level window rather than a message-only one:
// message-only windows get no broadcasts, and "TaskbarCreated" is one; and
// the popup menu closes on a click elsewhere only when its owner can be the
// foreground window, which a message-only window cannot.

#include <windows.h>
// windows.h first.
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "os/wide_win32.h"
#include "tray/tray.h"
#include "tray/tray_loop.h"

namespace tray {
namespace detail {
namespace {

// The icon's messages to its window: the shell's notifications about the
// icon, and the wake-up stop() sends from another thread.
constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kWakeMessage = WM_APP + 2;
// The one icon a window shows.
constexpr UINT kIconId = 1;
constexpr wchar_t kWindowClass[] = L"MorvaneTrayIcon";

// Text for the shell and the window manager; text that is not UTF-8 shows
// U+FFFD where it fails rather than failing the icon.
std::wstring to_utf16(std::string_view text) {
  return os::win32::to_wide(text, os::Malformed::kReplace);
}

std::string to_utf8(std::wstring_view text) {
  return os::win32::from_wide(text, os::Malformed::kReplace);
}

// The system's one-line description of an error code, in UTF-8.
std::string system_message(DWORD code) {
  std::string message = os::win32::system_text(code);
  if (message.empty()) message = "system error " + std::to_string(code);
  return message;
}

// Throws Error for a failed call, with the system's reason where it gives
// one and `otherwise` where it does not.
[[noreturn]] void throw_last_error(const std::string& what,
                                   const std::string& otherwise = "no reason given") {
  const DWORD code = GetLastError();
  throw Error(what + ": " + (code ? system_message(code) : otherwise));
}

// Copies `text` into a fixed-size field of a notification, cut to fit.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], std::wstring_view text) {
  const std::size_t length = std::min(text.size(), N - 1);
  std::wmemcpy(field, text.data(), length);
  field[length] = L'\0';
}

// A menu text as it is written, '&' not taken for a mnemonic mark.
std::wstring menu_text(std::string_view text) {
  std::wstring wide = to_utf16(text);
  std::wstring escaped;
  escaped.reserve(wide.size());
  for (wchar_t c : wide) {
    escaped += c;
    if (c == L'&') escaped += L'&';
  }
  return escaped;
}

struct WindowDeleter {
  void operator()(HWND window) const { DestroyWindow(window); }
};
struct IconDeleter {
  void operator()(HICON icon) const { DestroyIcon(icon); }
};
struct MenuDeleter {
  void operator()(HMENU menu) const { DestroyMenu(menu); }
};
struct GdiObjectDeleter {
  void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
};
using UniqueWindow = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDeleter>;
using UniqueIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;
using UniqueMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDeleter>;
using UniqueBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiObjectDeleter>;

// The picture as an icon: a 32-bit top-down DIB for the colours, fully
// opaque, and an all-clear mask.
UniqueIcon make_icon(const Image& picture) {
  const int width = picture.width();
  const int height = picture.height();
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = width;
  header.bV5Height = -height;  // top-down, as the picture's rows
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00ff0000;
  header.bV5GreenMask = 0x0000ff00;
  header.bV5BlueMask = 0x000000ff;
  header.bV5AlphaMask = 0xff000000;
  void* bits = nullptr;
  UniqueBitmap colour(CreateDIBSection(nullptr, reinterpret_cast<const BITMAPINFO*>(&header),
                                       DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!colour || !bits) throw_last_error("cannot make the tray icon's picture");
  auto* pixel = static_cast<std::uint32_t*>(bits);
  const std::vector<std::uint8_t>& rgb = picture.rgb();
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
    pixel[i] = 0xff000000u | (std::uint32_t{rgb[3 * i]} << 16) |
               (std::uint32_t{rgb[3 * i + 1]} << 8) | std::uint32_t{rgb[3 * i + 2]};
  }
  GdiFlush();
  // A monochrome mask, every bit 0: every pixel shows the colour bitmap.
  const std::size_t mask_row = ((static_cast<std::size_t>(width) + 15) / 16) * 2;
  std::vector<std::uint8_t> mask_bits(mask_row * height, 0);
  UniqueBitmap mask(CreateBitmap(width, height, 1, 1, mask_bits.data()));
  if (!mask) throw_last_error("cannot make the tray icon's mask");
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask.get();
  info.hbmColor = colour.get();
  UniqueIcon icon(CreateIconIndirect(&info));  // copies both bitmaps
  if (!icon) throw_last_error("cannot make the tray icon");
  return icon;
}

// Whether the process's window station is the interactive one, with a
// desktop the user sees: a service or a task run without a logged-on user's
// session has none, and so no taskbar.
bool interactive_window_station(std::string* why) {
  HWINSTA station = GetProcessWindowStation();
  if (!station) {
    *why = "the process has no window station: " + system_message(GetLastError());
    return false;
  }
  USEROBJECTFLAGS flags{};
  if (!GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) {
    return true;  // cannot tell: try
  }
  if (flags.dwFlags & WSF_VISIBLE) return true;
  wchar_t name[256] = L"";
  DWORD needed = 0;
  GetUserObjectInformationW(station, UOI_NAME, name, sizeof name, &needed);
  name[255] = L'\0';
  *why = "the process runs without an interactive desktop (window station \"" + to_utf8(name) +
         "\"), so there is no taskbar";
  return false;
}

}  // namespace

// The icon's loop and what it shows (the icon's Loop). Members marked "tray
// thread" are used by the thread in run() only; the others say how they are
// guarded.
struct WindowsIcon : Loop {
  explicit WindowsIcon(Icon& icon) : owner(icon) {}

  void run() override;
  void stop() override;
  bool wait_until_ended(std::chrono::milliseconds limit) override;

  // Tray thread.
  void start();
  void finish();
  void add_icon();
  void remove_icon();
  void open_menu(POINT at);
  void activate(std::size_t index);
  void fail(std::string why) {
    if (failure.empty()) failure = std::move(why);
  }
  LRESULT on_message(UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  Icon& owner;

  std::atomic<bool> stop_requested{false};
  // Held while a handler runs, and by stop() while it sets stop_requested,
  // so that no handler starts after stop() returned on another thread.
  std::recursive_mutex handler_mutex;

  std::mutex window_mutex;        // guards window, ran and active
  std::condition_variable ended;  // notified when active becomes false
  HWND window = nullptr;          // the icon's window while run() is under way
  bool ran = false;
  bool active = false;  // run() is under way and has not yet returned

  // Tray thread.
  std::string failure;
  UniqueWindow own_window;
  UniqueIcon picture;
  UniqueMenu menu;
  UINT taskbar_created = 0;
  bool added = false;      // the shell shows the icon
  bool version_4 = false;  // the shell speaks the notifications of NOTIFYICON_VERSION_4
  bool menu_open = false;
};

void WindowsIcon::run() {
  {
    std::lock_guard lock(window_mutex);
    if (ran) throw std::logic_error("tray::Icon::run() may be called only once");
    ran = true;
    if (stop_requested) return;
    active = true;
  }
  struct Ended {
    WindowsIcon& impl;
    ~Ended() {
      {
        std::lock_guard lock(impl.window_mutex);
        impl.active = false;
      }
      impl.ended.notify_all();
    }
  } ended_guard{*this};
  struct Finish {
    WindowsIcon& impl;
    ~Finish() { impl.finish(); }
  } finish_guard{*this};

  start();
  // stop() sets the flag before it posts the wake-up, so no wake-up is lost.
  while (!stop_requested && failure.empty()) {
    MSG message;
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == -1) throw_last_error("the tray icon's messages cannot be read");
    if (got == 0) break;  // WM_QUIT: the thread is asked to end
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (!failure.empty()) throw Error(failure);
}

void WindowsIcon::stop() {
  {
    std::lock_guard lock(handler_mutex);
    stop_requested = true;
  }
  std::lock_guard lock(window_mutex);
  if (window) PostMessageW(window, kWakeMessage, 0, 0);
}

bool WindowsIcon::wait_until_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(window_mutex);
  return ended.wait_for(lock, limit, [this] { return !active; });
}

void WindowsIcon::start() {
  std::string why;
  if (!interactive_window_station(&why)) throw Error(why);

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &WindowsIcon::window_procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    throw_last_error("cannot register the tray icon's window class");
  }

  picture = make_icon(owner.picture());
  menu.reset(CreatePopupMenu());
  if (!menu) throw_last_error("cannot make the tray icon's menu");
  for (std::size_t i = 0; i < owner.menu().size(); ++i) {
    if (!AppendMenuW(menu.get(), MF_STRING, i + 1, menu_text(owner.menu()[i].text).c_str())) {
      throw_last_error("cannot make the tray icon's menu");
    }
  }

  taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  // Never shown; a tool window, so that it has no taskbar button either.
  own_window.reset(CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, to_utf16(owner.name()).c_str(),
                                   WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, this));
  // No window can be made where there is no desktop (no display to show one
  // on), and the system then often gives no reason.
  if (!own_window) {
    throw_last_error("cannot make the tray icon's window", "there is no desktop to show it on");
  }
  // An elevated process gets the broadcast from the (unelevated) shell
  // only when it lets it through.
  if (taskbar_created) {
    ChangeWindowMessageFilterEx(own_window.get(), taskbar_created, MSGFLT_ALLOW, nullptr);
  }
  {
    std::lock_guard lock(window_mutex);
    window = own_window.get();
  }
  // Where no taskbar is there yet, the icon is added when it comes.
  add_icon();
}

void WindowsIcon::finish() {
  {
    std::lock_guard lock(handler_mutex);
    stop_requested = true;  // no handler from here on
  }
  remove_icon();
  {
    std::lock_guard lock(window_mutex);
    window = nullptr;
  }
  own_window.reset();
  menu.reset();
  picture.reset();
}

void WindowsIcon::add_icon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = own_window.get();
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kIconMessage;
  data.hIcon = picture.get();
  copy_field(data.szTip, to_utf16(owner.title()));
  added = Shell_NotifyIconW(NIM_ADD, &data);
  // A busy shell may time out and still add the icon; then it can be
  // changed.
  if (!added) added = Shell_NotifyIconW(NIM_MODIFY, &data);
  if (!added) return;
  data.uVersion = NOTIFYICON_VERSION_4;
  version_4 = Shell_NotifyIconW(NIM_SETVERSION, &data);
}

void WindowsIcon::remove_icon() {
  if (!added || !own_window) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = own_window.get();
  data.uID = kIconId;
  Shell_NotifyIconW(NIM_DELETE, &data);
  added = false;
}

void WindowsIcon::open_menu(POINT at) {
  if (menu_open || stop_requested) return;
  menu_open = true;
  // The menu closes on a click elsewhere only when its window is in front.
  SetForegroundWindow(own_window.get());
  const UINT chosen = static_cast<UINT>(
      TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN,
                     at.x, at.y, 0, own_window.get(), nullptr));
  // Lets the foreground switch complete, so the menu opens again next time.
  PostMessageW(own_window.get(), WM_NULL, 0, 0);
  menu_open = false;
  if (chosen >= 1 && chosen <= owner.menu().size()) activate(chosen - 1);
}

void WindowsIcon::activate(std::size_t index) {
  std::lock_guard lock(handler_mutex);
  if (stop_requested || !failure.empty() || index >= owner.menu().size()) return;
  std::string why = call_handler(owner, owner.menu()[index]);
  if (!why.empty()) fail(std::move(why));
}

LRESULT WindowsIcon::on_message(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kIconMessage) {
    // Version 4: the event in the low word, the anchor in wparam; before it,
    // the mouse message itself, at the cursor.
    const UINT event = version_4 ? LOWORD(lparam) : static_cast<UINT>(lparam);
    POINT at{};
    if (version_4) {
      at.x = static_cast<short>(LOWORD(wparam));
      at.y = static_cast<short>(HIWORD(wparam));
    } else {
      GetCursorPos(&at);
    }
    const bool opens =
        version_4 ? (event == WM_CONTEXTMENU || event == NIN_SELECT || event == NIN_KEYSELECT)
                  : (event == WM_RBUTTONUP || event == WM_LBUTTONUP || event == WM_CONTEXTMENU);
    if (opens) open_menu(at);
    return 0;
  }
  if (message == kWakeMessage) {
    // A stop from another thread closes an open menu too.
    if (stop_requested && menu_open) EndMenu();
    return 0;
  }
  if (taskbar_created && message == taskbar_created) {
    // A new taskbar knows no icons: show ours again.
    added = false;
    add_icon();
    return 0;
  }
  return DefWindowProcW(own_window.get(), message, wparam, lparam);
}

LRESULT CALLBACK WindowsIcon::window_procedure(HWND window, UINT message, WPARAM wparam,
                                               LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* impl = reinterpret_cast<WindowsIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Messages of the window's making and unmaking come before own_window is set.
  if (!impl || impl->own_window.get() != window) {
    return DefWindowProcW(window, message, wparam, lparam);
  }
  return impl->on_message(message, wparam, lparam);
}

std::unique_ptr<Loop> make_loop(Icon& icon) {
  return std::make_unique<WindowsIcon>(icon);
}

}  // namespace detail

}  // namespace tray
