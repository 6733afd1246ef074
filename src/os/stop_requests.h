#pragma once

// Asks the program to end when the system does: SIGINT and SIGTERM on POSIX
// systems (console control events on Windows). The handler given at
// construction is called for each request that arrives (a second one hurries
// the end on), on a thread of this object, never inside a signal handler.
// Requests that arrive together before the thread takes them count as one.
//
// Construct it on the main thread before any other thread is started: on
// POSIX systems it blocks the two signals for the process (threads inherit
// the mask) and waits for them on its own thread. Children get default signal
// handling from process creation.

#include <functional>
#include <memory>

namespace os {

class StopRequests {
 public:
  explicit StopRequests(std::function<void()> on_stop);
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether a stop request has come to a StopRequests of this process: set
// before its handler is called, never cleared. Long operations that hold no
// state worth finishing (a download) look at it and give up at once.
// Thread-safe.
[[nodiscard]] bool stop_requested() noexcept;

// Marks a stop request as come (StopRequests does; tests may).
void note_stop_request() noexcept;

}  // namespace os
