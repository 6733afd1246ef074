#pragma once

// What the process sets up for itself before anything else runs.

namespace app {

// Makes sure standard input, output and error are open, connecting the null
// device to each one that is closed, so that no file the program opens later
// takes their place (a log file on descriptor 1 would receive the console
// lines). And makes a write to a pipe or socket whose reader is gone fail with
// an error instead of ending the process: a console or log that goes away
// must never end a backup. Children get the default back when they start.
// Call first thing in main, before any other thread exists.
void prepare_process();

}  // namespace app
