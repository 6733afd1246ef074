#pragma once

// A stand-in for the service manager's notification socket: a unix datagram
// socket bound at a path or an abstract name, read by a thread of its own
// that records every message with the process id the kernel vouches for
// (SO_PASSCRED). It answers a "BARRIER=1" the way the manager does, by
// closing the descriptor that came with it, unless told to leave barriers
// unanswered.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace notify_fixture {

struct Message {
  long pid = 0;      // the sender, as the kernel gives it
  std::string text;  // the datagram
};

class NotifySocket {
 public:
  enum class Kind { kPath, kAbstract };

  // A path socket is made as `dir` / "notify".
  NotifySocket(Kind kind, const std::filesystem::path& dir, bool answer_barriers = true)
      : answer_barriers_(answer_barriers) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("cannot open the notification socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t size = 0;
    if (kind == Kind::kPath) {
      path_ = dir / "notify";
      address_ = path_->string();
      if (address_.size() >= sizeof address.sun_path) throw std::runtime_error("path too long");
      std::memcpy(address.sun_path, address_.data(), address_.size());
      size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + 1);
    } else {
      static std::atomic<int> serial{0};
      address_ = "@morvane-test-notify-" + std::to_string(::getpid()) + "-" +
                 std::to_string(serial++) + "-" + std::to_string(std::rand());
      std::memcpy(address.sun_path, address_.data(), address_.size());
      address.sun_path[0] = '\0';
      size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    }
    const int on = 1;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot bind the notification socket " + address_);
    }
    reader_ = std::thread([this] { read(); });
  }

  ~NotifySocket() {
    (void)!::write(stop_[1], "x", 1);
    reader_.join();
    for (int fd : held_) ::close(fd);
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::close(fd_);
    if (path_) {
      std::error_code ec;
      std::filesystem::remove(*path_, ec);
    }
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The value for NOTIFY_SOCKET.
  const std::string& address() const { return address_; }

  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> texts;
    for (const Message& m : messages()) texts.push_back(m.text);
    return texts;
  }

  // Waits until at least `count` messages came, at most `limit`.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (messages().size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  void read() {
    for (;;) {
      pollfd waits[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) continue;
      if (waits[1].revents != 0) return;
      char data[4096];
      iovec io{data, sizeof data};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(8 * sizeof(int))];
      msghdr header{};
      header.msg_iov = &io;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      const ssize_t got = ::recvmsg(fd_, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
      if (got < 0) continue;
      Message message;
      message.text.assign(data, static_cast<std::size_t>(got));
      std::vector<int> fds;
      for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS) {
          ucred cred{};
          std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
          message.pid = cred.pid;
        } else if (c->cmsg_type == SCM_RIGHTS) {
          const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (std::size_t i = 0; i < n; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
          }
        }
      }
      // Recorded before the barrier is answered: whoever waits for it finds
      // the message here.
      {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
      }
      for (int fd : fds) {
        if (message.text == "BARRIER=1" && !answer_barriers_) {
          held_.push_back(fd);
        } else {
          ::close(fd);
        }
      }
    }
  }

  const bool answer_barriers_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::string address_;
  std::optional<std::filesystem::path> path_;
  std::vector<int> held_;  // the reader's alone until it ends
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  std::thread reader_;
};

// Sets an environment variable while it lives (unset when `value` is
// nullopt), restoring what was there. For single-threaded test code.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace notify_fixture
