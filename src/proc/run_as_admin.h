#pragma once

// Starting a file with administrator rights: on Windows through the shell's
// "runas" verb, which asks the user's consent (or an administrator's
// password) when the program does not hold those rights already. Other
// systems have no such start here.

#include <filesystem>

namespace proc {

// Starts `file` (a program, or a batch file, which runs in a console of its
// own) elevated, with this process's working directory, and returns once it
// has been started, without waiting for it and without keeping a handle to
// it. Throws ProcessError (proc/process.h), naming the file and the system's
// reason, when it cannot be started: the file missing, the consent refused.
// Elsewhere than on Windows it always throws.
void run_as_admin(const std::filesystem::path& file);

}  // namespace proc
