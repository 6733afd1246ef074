#include "os/stop_requests.h"

#include <atomic>

namespace os {
namespace {

std::atomic<bool> requested{false};

}  // namespace

bool stop_requested() noexcept {
  return requested.load();
}

void note_stop_request() noexcept {
  requested.store(true);
}

}  // namespace os
