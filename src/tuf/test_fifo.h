#pragma once

// A FIFO for tests of code that must never block on one: made at a path, and
// watched by a thread that, should a reader still be blocked opening it after
// a generous grace period, opens it for writing so that the reader goes on
// and the test can report the fault instead of hanging. Single-threaded test
// use; the watching thread is joined by reader_blocked() or the destructor.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tuf::testing {

class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::filesystem::path path,
                        std::chrono::seconds grace = std::chrono::seconds(10))
      : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    thread_ = std::thread([this, grace] {
      std::unique_lock lock(mutex_);
      if (done_changed_.wait_for(lock, grace, [this] { return done_; })) return;
      // Succeeds only while a reader has the FIFO open, or waits in open().
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        blocked_ = true;
        ::close(fd);
      }
    });
  }
  ~FifoWatchdog() { (void)reader_blocked(); }
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;

  // Ends the watch; true when a reader had to be let go.
  [[nodiscard]] bool reader_blocked() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      done_changed_.notify_all();
      thread_.join();
    }
    return blocked_;
  }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  bool blocked_ = false;  // the thread's until joined
  std::thread thread_;
};

}  // namespace tuf::testing
