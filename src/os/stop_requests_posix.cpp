#include "os/stop_requests.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace os {

struct StopRequests::State {
  std::function<void()> on_stop;
  std::atomic<bool> closing{false};
  std::thread waiter;
};

StopRequests::StopRequests(std::function<void()> on_stop) : state_(std::make_unique<State>()) {
  state_->on_stop = std::move(on_stop);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A program started in the background by a script (the update script)
  // inherits SIGINT ignored, and an ignored signal never reaches sigwait.
  // Blocked, the default action never runs.
  struct sigaction take_back {};
  take_back.sa_handler = SIG_DFL;
  sigemptyset(&take_back.sa_mask);
  (void)::sigaction(SIGINT, &take_back, nullptr);
  (void)::sigaction(SIGTERM, &take_back, nullptr);
  State* state = state_.get();
  state_->waiter = std::thread([state, set] {
    int signal_number = 0;
    while (sigwait(&set, &signal_number) == 0) {
      if (state->closing.load()) return;
      note_stop_request();
      state->on_stop();
    }
  });
}

StopRequests::~StopRequests() {
  state_->closing.store(true);
  // Wakes the waiter if no signal came; a waiter that already returned
  // leaves the signal pending and blocked, which is harmless at exit.
  if (state_->waiter.joinable()) {
    pthread_kill(state_->waiter.native_handle(), SIGTERM);
    state_->waiter.join();
  }
}

}  // namespace os
