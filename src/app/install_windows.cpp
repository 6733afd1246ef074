#include "app/install_windows.h"

#include "app/update.h"

namespace app {

void windows_install(const InstallArgs& /*args*/) {
  throw UpdateError("Windows installation is not built yet");
}

}  // namespace app
