// The program's entry: installation layout, console log, banner, main sequence.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/config/identity.h"
#include "app/config/settings.h"
#include "log/log.h"
#include "os/console.h"
#include "os/stop_requests.h"
#include "os/text_encoding.h"

int main(int argc, char** argv) {
  os::prepare_standard_streams();
  os::adopt_system_locale();
  // A stop request (SIGINT, SIGTERM) ends the program the way the tray's
  // "Beenden" does. Set up before any other thread exists, so that every
  // thread blocks the signals.
  os::StopRequests stop_requests(app::request_stop);
  try {
    app::establish_layout();
    logging::log_to_stderr(logging::Level::kDebug);
    logging::Logger("main").info(fmt::format("{} {}", app::APP_NAME, app::APP_VERSION));
    app::main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const std::exception& e) {
    app::report_startup_failure(e);
    (void)logging::flush_console();
    return 1;
  }
  // The tray thread is detached and may still be inside GLib or Xlib (parked
  // there for good after a lost X display). Running the libraries' exit-time
  // destructors under it could hang or crash, so the process ends here
  // without them. Queued console lines get a bounded time to go out.
  (void)logging::flush_console();
  std::fflush(nullptr);
  std::_Exit(0);
}
