#pragma once

// A private D-Bus session bus and an X server of their own for the tray tests.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

extern char** environ;

namespace testsupport {

// A dbus-daemon of its own, configured like a session bus but without
// service activation (so that nothing starts behind the test's back),
// listening on a socket in `dir`. Killed and reaped when the object goes.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir) {
    const fs::path config = dir / "bus.conf", address = dir / "bus.address", err = dir / "bus.err";
    write_file(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:dir=" +
            dir.string() +
            "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(),
                                 "--nofork", "--nopidfile", "--print-address=1"},
        dir, address, err);
    bool up = wait_for([&] { return read_file(address).find('\n') != std::string::npos; },
                       std::chrono::seconds(20));
    if (!up) throw std::runtime_error("dbus-daemon did not start: " + read_file(err));
    address_ = read_file(address);
    address_.resize(address_.find('\n'));
  }

  // The address for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

// An Xvfb of its own on a free display number, which it picks and reports
// itself (-displayfd), started with the further arguments `args`; its output
// goes to `dir`/xvfb.out and `dir`/xvfb.err.
//
// An X server keeps a socket for its display in /tmp/.X11-unix (X<n>) and,
// when it was given its number, a lock file /tmp/.X<n>-lock; a killed server
// leaves both behind. So the object ends its server with SIGTERM, upon which
// Xvfb removes them itself, waits for it (SIGKILL after a bounded wait), and
// then removes what is left of its own display only: the socket if it is
// still the very file this server made, the lock file if it names this
// server's process. Files of other displays, and those of a later server on
// the same number, stay. Not thread-safe.
class Xvfb {
 public:
  Xvfb(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    const fs::path out = dir / "xvfb.out", err = dir / "xvfb.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc =
        ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);

    const auto reported = [&] { return read_file(out).find('\n') != std::string::npos; };
    (void)wait_for([&] { return reported() || ended(); }, std::chrono::seconds(30));
    if (!reported()) {
      stop();
      throw std::runtime_error("Xvfb did not start: " + read_file(err));
    }
    std::string number = read_file(out);
    number.resize(number.find('\n'));
    display_ = ":" + number;
    socket_ = "/tmp/.X11-unix/X" + number;
    lock_ = "/tmp/.X" + number + "-lock";
    struct stat st {};
    if (::stat(socket_.c_str(), &st) == 0) socket_id_ = std::make_pair(st.st_dev, st.st_ino);
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // The value for DISPLAY, ":<n>".
  const std::string& display() const { return display_; }

  // Kills the server at once, as a crash would: its files stay until stop().
  void crash() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    reap();
  }

  // Ends the server (SIGTERM, then SIGKILL after ten seconds) and removes what
  // it left of its display. Called by the destructor; harmless to repeat.
  void stop() {
    if (!reaped_) {
      ::kill(pid_, SIGTERM);
      if (!wait_for([&] { return ended(); }, std::chrono::seconds(10))) crash();
    }
    if (owns_socket()) ::unlink(socket_.c_str());
    if (owns_lock()) ::unlink(lock_.c_str());
  }

  // Whether a file of this server's display is still there.
  bool left_files() const { return owns_socket() || owns_lock(); }

 private:
  // Reaps the server if it has ended; whether it has.
  bool ended() {
    if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }
  void reap() {
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

  bool owns_socket() const {
    struct stat st {};
    return socket_id_ && ::lstat(socket_.c_str(), &st) == 0 &&
           std::make_pair(st.st_dev, st.st_ino) == *socket_id_;
  }
  bool owns_lock() const {
    if (lock_.empty() || !fs::exists(lock_)) return false;
    const std::string text = read_file(lock_);
    const std::size_t digits = text.find_first_of("0123456789");
    return digits != std::string::npos && std::stol(text.substr(digits)) == pid_;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string display_;
  fs::path socket_, lock_;
  std::optional<std::pair<dev_t, ino_t>> socket_id_;
};

}  // namespace testsupport
