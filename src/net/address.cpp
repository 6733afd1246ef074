#include "net/address.h"

#include <algorithm>
#include <cctype>

namespace net {

bool is_loopback_host(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return detail::is_loopback_ipv6(host.substr(1, host.size() - 2));
  }
  return detail::is_loopback_ipv4(host);
}

}  // namespace net
