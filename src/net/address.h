#pragma once

// Loopback hosts: the addresses that never leave the machine, for rules that
// are relaxed only there (plain HTTP to a local test or mirror server).

#include <string>

namespace net {

// Whether `host` is in 127.0.0.0/8, is ::1 or is "localhost" (which libcurl
// resolves to loopback itself, without asking the resolver), in any case.
// `host` is libcurl's parsed form: IPv6 addresses in brackets, numeric IPv4
// forms normalised. Any other name is not loopback, whatever it resolves to.
[[nodiscard]] bool is_loopback_host(std::string host);

namespace detail {
// The address parsers of the platform (address_posix.cpp, address_win32.cpp):
// whether `text` is an IPv4 address in 127.0.0.0/8, an IPv6 address that is ::1.
[[nodiscard]] bool is_loopback_ipv4(const std::string& text);
[[nodiscard]] bool is_loopback_ipv6(const std::string& text);
}  // namespace detail

}  // namespace net
