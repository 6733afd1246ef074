#pragma once

// The Windows installer: puts an unpacked new version in place through a
// batch script started in a new console. Not built yet: for now it refuses,
// so that an update search on Windows fails with a clear error instead of
// doing half an installation.

#include "app/update_client.h"

namespace app {

// Throws UpdateError ("Windows installation is not built yet") without
// touching anything.
[[noreturn]] void windows_install(const InstallArgs& args);

}  // namespace app
