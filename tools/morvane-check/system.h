#pragma once

// What morvane-check asks of the operating system beyond the standard
// library; system_posix.cpp implements it.

#include <filesystem>
#include <string>

namespace morvane_check {

// Why the program could not open `file` for appending at start, in words, or
// an empty text when it could: the file is a regular file (or a link to one)
// that may be written, or is absent from a directory that may be written.
// Creates and changes nothing.
[[nodiscard]] std::string append_problem(const std::filesystem::path& file);

// True when `file` may be run by this process.
[[nodiscard]] bool is_executable(const std::filesystem::path& file);

// Kills the process group `group` at once; no effect when it is gone.
void kill_process_group(long group);

}  // namespace morvane_check
