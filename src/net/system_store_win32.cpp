#include "net/curl.h"

namespace net {

// Windows keeps its authorities in its certificate store, which OpenSSL does
// not read by itself.
const SystemStore kPlatformSystemStore = SystemStore::kNative;

}  // namespace net
