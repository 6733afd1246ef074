// Shows the tray icon under Wine and uses it as a user would: finds the green
// square on the screen, clicks it, checks the menu's entries, chooses
// "Anzeigen"; takes the icon off the tray as a restarted shell would have
// lost it and broadcasts "TaskbarCreated", and sees it back; chooses
// "Beenden", and sees the icon gone and the loop ended. Then two more icons:
// one stopped from another thread while its menu is open, one whose handler
// throws.
//
//   tray_wine_check.exe            with a display (Xvfb); exit 0 when all held
//   tray_wine_check.exe headless   without one: the loop must fail with a
//                                  reason and the program go on (exit 0)
//   tray_wine_check.exe program    with a display, beside a running program
//                                  (main.exe): finds its icon, chooses the
//                                  menu's first entry, then its last, and
//                                  sees the icon go (exit 0)
//
// One line per step on standard output; a failed step names itself on
// standard error and the program exits 1.

#include <windows.h>
// windows.h first.
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tray/tray.h"

namespace {

void say(const std::string& line) {
  std::printf("tray-check: %s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& line) {
  std::fprintf(stderr, "tray-check: FAILED: %s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Polls `done` every 50 ms, at most `seconds`.
template <typename F>
bool eventually(F done, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    Sleep(50);
  }
  return done();
}

struct Box {
  int left, top, right, bottom;  // right, bottom exclusive
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

// The bounding box of the screen's pixels of exactly (0, 128, 0), when it is
// at least 8 × 8.
std::optional<Box> find_green() {
  const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  const int x0 = GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int y0 = GetSystemMetrics(SM_YVIRTUALSCREEN);
  if (width <= 0 || height <= 0) return std::nullopt;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  std::optional<Box> found;
  if (bitmap && bits) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, x0, y0, SRCCOPY);
    GdiFlush();
    const auto* pixels = static_cast<const std::uint32_t*>(bits);
    Box box{width, height, -1, -1};
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        if ((pixels[static_cast<std::size_t>(y) * width + x] & 0xffffff) == 0x008000) {
          box.left = std::min(box.left, x);
          box.top = std::min(box.top, y);
          box.right = std::max(box.right, x + 1);
          box.bottom = std::max(box.bottom, y + 1);
        }
      }
    }
    if (box.right >= 0 && box.width() >= 8 && box.height() >= 8) {
      found = Box{box.left + x0, box.top + y0, box.right + x0, box.bottom + y0};
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return found;
}

void click(int x, int y, bool right) {
  SetCursorPos(x, y);
  Sleep(100);
  INPUT input[2]{};
  input[0].type = input[1].type = INPUT_MOUSE;
  input[0].mi.dwFlags = right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN;
  input[1].mi.dwFlags = right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP;
  SendInput(2, input, sizeof(INPUT));
}

// The open popup menu's window, if one is shown.
HWND open_menu_window() {
  HWND menu = FindWindowW(L"#32768", nullptr);
  return menu && IsWindowVisible(menu) ? menu : nullptr;
}

std::string menu_string(HMENU menu, int position) {
  wchar_t text[128] = L"";
  GetMenuStringW(menu, static_cast<UINT>(position), text, 128, MF_BYPOSITION);
  char narrow[512] = "";
  WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow, sizeof narrow, nullptr, nullptr);
  return narrow;
}

struct Record {
  std::mutex mutex;
  std::vector<std::string> chosen;
  std::vector<std::thread::id> threads;
  void add(const std::string& text) {
    std::lock_guard lock(mutex);
    chosen.push_back(text);
    threads.push_back(std::this_thread::get_id());
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return chosen.size();
  }
};

// Opens the icon's menu with a right click on `icon`; returns the menu.
HMENU open_menu(const Box& icon) {
  click(icon.left + icon.width() / 2, icon.top + icon.height() / 2, true);
  HWND menu_window = nullptr;
  if (!eventually([&] { return (menu_window = open_menu_window()) != nullptr; }, 5)) {
    fail("a right click on the icon opened no menu");
  }
  auto menu = reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0));
  if (!menu) fail("the open menu's handle cannot be had");
  return menu;
}

// Opens the icon's menu and chooses the entry at `position`; returns the
// menu's texts.
std::vector<std::string> choose(const Box& icon, int position) {
  HMENU menu = open_menu(icon);
  std::vector<std::string> texts;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) texts.push_back(menu_string(menu, i));
  RECT item{};
  if (!GetMenuItemRect(nullptr, menu, static_cast<UINT>(position), &item)) {
    fail("the place of menu entry " + std::to_string(position) + " cannot be had");
  }
  click((item.left + item.right) / 2, (item.top + item.bottom) / 2, false);
  if (!eventually([] { return open_menu_window() == nullptr; }, 5)) {
    fail("the menu stayed open after an entry was chosen");
  }
  return texts;
}

// An icon's loop on a thread of its own, detached: a failed check ends the
// process without waiting for it.
struct Loop {
  std::atomic<bool> returned{false};
  std::thread::id thread;
  std::string error;  // what run() threw; read once `returned`

  explicit Loop(tray::Icon& icon) {
    std::atomic<bool> started{false};
    std::thread([this, &icon, &started] {
      thread = std::this_thread::get_id();
      started = true;
      try {
        icon.run();
      } catch (const std::exception& e) {
        error = e.what();
      }
      returned = true;
    }).detach();
    while (!started) Sleep(1);
  }
};

// Waits for the icon to show; its place on the screen.
Box shown_icon(Loop& loop) {
  std::optional<Box> shown;
  if (!eventually([&] { return (shown = find_green()).has_value() || loop.returned; }, 15) ||
      !shown) {
    fail("no green icon on the screen" + (loop.error.empty() ? "" : ": " + loop.error));
  }
  return *shown;
}

void ends_and_leaves(tray::Icon& icon, Loop& loop, const std::string& after) {
  if (!icon.wait_until_ended(std::chrono::seconds(5)) ||
      !eventually([&] { return loop.returned.load(); }, 5)) {
    fail("the loop did not end after " + after);
  }
  if (!eventually([] { return !find_green(); }, 5)) {
    fail("the icon stayed on the screen after " + after);
  }
}

int headless() {
  tray::Icon icon("MeinApp", tray::Image::create("RGB", 64, 64, "green"), "Meine Anwendung",
                  {{"Beenden", [](tray::Icon& i, const tray::MenuEntry&) { i.stop(); }}});
  std::string reason;
  std::thread loop([&] {
    try {
      icon.run();
    } catch (const tray::Error& e) {
      reason = e.what();
    }
  });
  loop.join();
  if (reason.empty()) fail("the loop ran without a display");
  if (reason.find('\n') != std::string::npos) fail("the reason is more than one line");
  say("without a display the loop ended with: " + reason);
  say("the program goes on after it");
  return 0;
}

// The program's menu: the entries chosen, "Anzeigen" and "Beenden", run on
// the loop's thread; the icon comes back after a new taskbar's broadcast;
// "Beenden" stops the icon from its handler, and the loop ends.
void menu_and_beenden() {
  Record record;
  std::atomic<bool> quit{false};
  tray::Icon icon(
      "MeinApp", tray::Image::create("RGB", 64, 64, "green"), "Meine Anwendung",
      {{"Anzeigen", [&](tray::Icon&, const tray::MenuEntry& e) { record.add(e.text); }},
       {"Verstecken", [&](tray::Icon&, const tray::MenuEntry& e) { record.add(e.text); }},
       {"Beenden", [&](tray::Icon& i, const tray::MenuEntry& e) {
          record.add(e.text);
          quit = true;
          i.stop();
        }}});
  Loop loop(icon);
  Box shown = shown_icon(loop);
  say("icon on the screen at " + std::to_string(shown.left) + "," + std::to_string(shown.top) +
      ", " + std::to_string(shown.width()) + " x " + std::to_string(shown.height()));

  const std::vector<std::string> texts = choose(shown, 0);
  const std::vector<std::string> expected = {"Anzeigen", "Verstecken", "Beenden"};
  if (texts != expected) {
    std::string got;
    for (const auto& t : texts) got += " \"" + t + "\"";
    fail("the menu's entries are" + got);
  }
  say("menu: \"Anzeigen\", \"Verstecken\", \"Beenden\"");
  if (!eventually([&] { return record.count() == 1; }, 5)) fail("\"Anzeigen\" ran no handler");
  if (record.chosen[0] != "Anzeigen") fail("choosing \"Anzeigen\" ran " + record.chosen[0]);
  if (record.threads[0] != loop.thread) fail("the handler ran off the loop's thread");
  say("\"Anzeigen\" ran its handler on the loop's thread");

  // A restarted shell: the icon is gone until the new taskbar's broadcast.
  HWND window = FindWindowW(L"MorvaneTrayIcon", L"MeinApp");
  if (!window) fail("the icon's window cannot be found");
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = 1;
  if (!Shell_NotifyIconW(NIM_DELETE, &data)) fail("the icon cannot be taken off the tray");
  if (!eventually([] { return !find_green(); }, 5)) fail("the icon stayed after its removal");
  PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  std::optional<Box> back;
  if (!eventually([&] { return (back = find_green()).has_value(); }, 10)) {
    fail("the icon did not come back after \"TaskbarCreated\"");
  }
  say("after \"TaskbarCreated\" the icon is back at " + std::to_string(back->left) + "," +
      std::to_string(back->top));

  choose(*back, 2);
  if (!eventually([&] { return quit.load(); }, 5)) fail("\"Beenden\" ran no handler");
  ends_and_leaves(icon, loop, "\"Beenden\"");
  if (!loop.error.empty()) fail("the loop failed: " + loop.error);
  if (record.count() != 2) fail("more handlers ran than entries were chosen");
  say("\"Beenden\" stopped the icon, the loop returned and the icon is gone");
}

// stop() from another thread while the menu is open closes the menu and
// ends the loop; no handler runs.
void stop_with_the_menu_open() {
  std::atomic<int> handled{0};
  tray::Icon icon("MeinApp", tray::Image::create("RGB", 64, 64, "green"), "Meine Anwendung",
                  {{"Anzeigen", [&](tray::Icon&, const tray::MenuEntry&) { ++handled; }}});
  Loop loop(icon);
  open_menu(shown_icon(loop));
  icon.stop();
  if (!eventually([] { return open_menu_window() == nullptr; }, 5)) {
    fail("the menu stayed open after stop()");
  }
  ends_and_leaves(icon, loop, "stop() with the menu open");
  if (!loop.error.empty()) fail("the loop failed: " + loop.error);
  if (handled != 0) fail("a handler ran after stop()");
  say("stop() from another thread closed the open menu and ended the loop");
}

// A handler that throws ends the loop with an error naming the entry, and
// the icon is removed.
void failing_handler() {
  tray::Icon icon("MeinApp", tray::Image::create("RGB", 64, 64, "green"), "Meine Anwendung",
                  {{"Kaputt", [](tray::Icon&, const tray::MenuEntry&) {
                      throw std::runtime_error("the disk is full");
                    }}});
  Loop loop(icon);
  choose(shown_icon(loop), 0);
  ends_and_leaves(icon, loop, "a failed handler");
  const std::string expected = "the menu entry \"Kaputt\" failed: the disk is full";
  if (loop.error != expected) fail("the loop ended with \"" + loop.error + "\"");
  say("a failed handler ended the loop with: " + loop.error);
}

// Opens the menu of another program's icon and clicks the entry at
// `position` of `count`, by its place in the menu's window: Wine keeps a
// menu's entries in the process that made it, so they cannot be asked for.
void choose_by_place(const Box& icon, int position, int count) {
  click(icon.left + icon.width() / 2, icon.top + icon.height() / 2, true);
  HWND menu_window = nullptr;
  if (!eventually([&] { return (menu_window = open_menu_window()) != nullptr; }, 5)) {
    fail("a right click on the icon opened no menu");
  }
  RECT rect{};
  if (!GetWindowRect(menu_window, &rect)) fail("the open menu's place cannot be had");
  const int height = rect.bottom - rect.top;
  click((rect.left + rect.right) / 2, rect.top + height * (2 * position + 1) / (2 * count), false);
  if (!eventually([] { return open_menu_window() == nullptr; }, 5)) {
    fail("the menu stayed open after an entry was chosen");
  }
}

// Another program's icon, as its user would use it: "Anzeigen", then
// "Beenden" (its three entries in the program's order), after which the icon
// must go; what the entries did is for the caller to see.
int drive_program() {
  std::optional<Box> shown;
  if (!eventually([&] { return (shown = find_green()).has_value(); }, 60)) {
    fail("no green icon on the screen");
  }
  say("the program's icon is on the screen at " + std::to_string(shown->left) + "," +
      std::to_string(shown->top) + ", " + std::to_string(shown->width()) + " x " +
      std::to_string(shown->height()));
  choose_by_place(*shown, 0, 3);
  say("the first entry chosen");
  // The program's line for it comes before the next choice.
  Sleep(500);
  choose_by_place(*shown, 2, 3);
  if (!eventually([] { return !find_green(); }, 10)) fail("the icon stayed after the last entry");
  say("the last entry chosen and the icon is gone");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "headless") return headless();
  if (argc > 1 && std::string(argv[1]) == "program") return drive_program();
  if (find_green()) fail("the screen shows the icon's green before the icon");
  menu_and_beenden();
  stop_with_the_menu_open();
  failing_handler();
  return 0;
}
