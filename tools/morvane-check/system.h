#pragma once

// What morvane-check asks of the operating system beyond the standard
// library; system_posix.cpp and system_win32.cpp implement it.

#include <filesystem>
#include <string>

namespace morvane_check {

// Why the program could not open `file` for appending at start, in words, or
// an empty text when it could: the file is a regular file (or a link to one)
// that may be written, or is absent from a directory that may be written.
// Creates and changes nothing; on Windows a directory that exists is taken
// as one that may be written.
[[nodiscard]] std::string append_problem(const std::filesystem::path& file);

// True when `file` may be run by this process (on Windows: a regular file
// named .exe, .com, .bat or .cmd).
[[nodiscard]] bool is_executable(const std::filesystem::path& file);

// Kills the process group `group` at once; no effect when it is gone. On
// Windows `group` is the process itself; its children end with its job.
void kill_process_group(long group);

}  // namespace morvane_check
