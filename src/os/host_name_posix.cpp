#include "os/host_name.h"

#include <unistd.h>

#include <array>
#include <cstring>

namespace os {

std::string host_name() {
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  return std::string(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
}

}  // namespace os
