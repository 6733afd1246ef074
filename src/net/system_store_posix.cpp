#include "net/curl.h"

namespace net {

// OpenSSL's default bundle and directory, where the distribution keeps the
// system's authorities.
const SystemStore kPlatformSystemStore = SystemStore::kTlsLibrary;

}  // namespace net
