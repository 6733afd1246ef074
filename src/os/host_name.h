#pragma once

// The machine's own name, as the mails name the machine they come from. Any
// thread.

#include <string>

namespace os {

// The host name (on Windows the computer's DNS host name), in UTF-8; an empty
// text when the system does not give one.
[[nodiscard]] std::string host_name();

}  // namespace os
