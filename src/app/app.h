#pragma once

// The main sequence: configuration, log destination, jobs, then the
// scheduler's blocking run on the calling (main) thread.

#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config/startup_rules.h"  // LogChoice, log_choice, LOG_FILE

namespace app {

// Asks the program to end: no new run starts, and the scheduler's blocking run
// returns once the runs under way have finished, at once when none is, or as
// soon as it starts when start-up is still going on. Runs that take too long
// are ended, and a further request ends them sooner (see app/shutdown.h). May
// be called from any thread, any number of times.
void request_stop();

// Runs the program until the scheduler is shut down. `cmd_args` is ignored.
// Throws on every start-up failure, AnotherCopyError among them when another
// copy of the program runs on the same base directory (app/single_copy.h);
// the lock that keeps others out is held until it returns. Under a service manager it reports
// "ready" right before the scheduler runs and "stopping" at the first
// request_stop() (app/config/service_notices.h).
void main(const std::vector<std::string>& cmd_args);

// Says why start-up failed: on standard error, and, for a configuration
// error after the configuration had sent the log to its file, there as
// well, where an admin looks for it. A configuration error comes with the nearest known key for
// each key of the file that none reads, and a pointer to morvane-check.
void report_startup_failure(const std::exception& error);

}  // namespace app
