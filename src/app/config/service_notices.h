#pragma once

// The program's notices to the service manager it is deployed under
// (os/service_notify.h says how they travel), sent when NOTIFY_SOCKET is set:
// READY=1 with the program's pid once its scheduler runs, STOPPING=1 when it
// has been asked to end, and from the Linux installer the update script's
// pid followed by a barrier. A notice that cannot be delivered is logged as a
// warning under "app" and otherwise changes nothing: the program runs on as
// it would without a service manager.
//
// Every function may be called from any thread.

#include <chrono>

namespace app {

// How long notify_main_pid() waits for its barrier: well within the two
// seconds that the update script waits for the old program to end. A
// service manager answers at once; one that never does must not keep the
// old program running while the script copies the new release.
inline constexpr std::chrono::milliseconds kBarrierTimeout{1000};

void notify_ready();
void notify_stopping();
// MAINPID=<pid>, then the barrier.
void notify_main_pid(long pid);

}  // namespace app
