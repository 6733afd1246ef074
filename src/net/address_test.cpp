#include "net/address.h"

#include <gtest/gtest.h>

namespace {

// Hosts in the form libcurl's URL parser hands them over. The platform's
// address parser decides the numeric ones, so the same table holds it to the
// same answers on every platform.
TEST(LoopbackHost, OnlyLocalhostAnd127Slash8AndColonColon1) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"[::ffff:127.0.0.1]", false},  // IPv4-mapped: not ::1
      {"[::2]", false},
      {"[::]", false},
      {"::1", false},  // IPv6 only in brackets
      {"126.255.255.255", false},
      {"128.0.0.1", false},
      {"127.1", false},  // libcurl writes numeric IPv4 as four numbers
      {"127.0.0.1.example.org", false},
      {"localhost.example.org", false},
      {"[localhost]", false},
      {"[]", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(net::is_loopback_host(c.host), c.loopback);
  }
}

}  // namespace
