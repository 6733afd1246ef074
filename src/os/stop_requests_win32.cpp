#include "os/stop_requests.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "os/wide_win32.h"

namespace os {
namespace {

// The console's control events arrive on a thread the system starts for the
// handler. The handler only signals `request`; the object's own thread calls
// on_stop. The events live as long as the process, so that a handler still
// running after the object is gone touches nothing freed.
struct Events {
  HANDLE request = nullptr;  // auto-reset: requests not yet taken count as one
  HANDLE ended = nullptr;    // manual-reset: set when the object goes away
};

Events& events() {
  static Events e = [] {
    Events made;
    made.request = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    made.ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (made.request == nullptr || made.ended == nullptr) {
      throw std::system_error(win32::last_error(), "cannot wait for stop requests");
    }
    return made;
  }();
  return e;
}

std::atomic<bool> g_listening{false};

BOOL WINAPI on_control(DWORD type) {
  if (!g_listening.load()) return FALSE;
  const Events& e = events();
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::SetEvent(e.request);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when the handler returns (or the system's grace
      // time runs out): hold it until the program has finished.
      ::SetEvent(e.request);
      ::WaitForSingleObject(e.ended, INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

struct StopRequests::State {
  std::function<void()> on_stop;
  std::atomic<bool> closing{false};
  std::thread waiter;
};

StopRequests::StopRequests(std::function<void()> on_stop) : state_(std::make_unique<State>()) {
  state_->on_stop = std::move(on_stop);
  const Events& e = events();
  ::ResetEvent(e.ended);
  ::ResetEvent(e.request);
  State* state = state_.get();
  state_->waiter = std::thread([state, request = e.request] {
    while (::WaitForSingleObject(request, INFINITE) == WAIT_OBJECT_0) {
      if (state->closing.load()) return;
      note_stop_request();
      state->on_stop();
    }
  });
  g_listening.store(true);
  if (!::SetConsoleCtrlHandler(on_control, TRUE)) {
    const std::error_code error = win32::last_error();
    g_listening.store(false);
    state_->closing.store(true);
    ::SetEvent(e.request);
    state_->waiter.join();
    throw std::system_error(error, "cannot wait for stop requests");
  }
}

StopRequests::~StopRequests() {
  const Events& e = events();
  g_listening.store(false);
  ::SetConsoleCtrlHandler(on_control, FALSE);
  state_->closing.store(true);
  ::SetEvent(e.request);
  if (state_->waiter.joinable()) state_->waiter.join();
  ::SetEvent(e.ended);
}

}  // namespace os
