#pragma once

// A private D-Bus session bus for the tray tests.

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "support.h"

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

}  // namespace testsupport
