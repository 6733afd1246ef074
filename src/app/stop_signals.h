#pragma once

// Ends the program on SIGINT and SIGTERM the way the tray's "Beenden" does:
// the handler given at construction is called for each signal that arrives
// (a second one hurries the end on), on a thread of this object, never inside
// a signal handler. Signals that arrive together before the thread takes them
// count as one.
//
// Construct it on the main thread before any other thread is started: it
// blocks the two signals for the process (threads inherit the mask) and
// waits for them on its own thread. Children get default signal handling
// from process creation.

#include <functional>
#include <memory>

namespace app {

class StopSignals {
 public:
  explicit StopSignals(std::function<void()> on_stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace app
