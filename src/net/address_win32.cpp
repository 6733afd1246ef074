#include "net/address.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace net::detail {

// InetPtonA parses without WSAStartup and takes the same forms as POSIX
// inet_pton.
bool is_loopback_ipv4(const std::string& text) {
  IN_ADDR address{};
  return ::InetPtonA(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

bool is_loopback_ipv6(const std::string& text) {
  IN6_ADDR address{};
  return ::InetPtonA(AF_INET6, text.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
}

}  // namespace net::detail
