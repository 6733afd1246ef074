// The program's entry: installation layout, console log, banner, main sequence.

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/process_setup.h"
#include "app/settings.h"
#include "app/stop_signals.h"
#include "log/log.h"

int main(int argc, char** argv) {
  app::prepare_process();
  std::setlocale(LC_CTYPE, "");
  // SIGINT and SIGTERM end the program the way the tray's "Beenden" does. Set
  // up before any other thread exists, so that every thread blocks them.
  app::StopSignals stop_signals(app::request_stop);
  try {
    app::establish_layout();
    logging::log_to_stderr(logging::Level::kDebug);
    logging::Logger("main").info(fmt::format("{} {}", app::APP_NAME, app::APP_VERSION));
    app::main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const std::exception& e) {
    std::string text = logging::to_system_encoding(
        fmt::format("{}: start-up failed:\n{}\n", app::APP_NAME, logging::describe(e)));
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    return 1;
  }
  // The tray thread is detached and may still be inside GLib or Xlib (parked
  // there for good after a lost X display). Running the libraries' exit-time
  // destructors under it could hang or crash, so the process ends here
  // without them. Log records and console lines went out with write() each.
  std::fflush(nullptr);
  std::_Exit(0);
}
