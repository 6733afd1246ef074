#pragma once

// What a start as root takes on trust: the working directory, the engine in
// it, which runs with the repositories' passwords in its environment, the
// configuration, and the deployment settings. Another user who could change
// one of them, or a directory on its way, could make root run their program
// or send the passwords elsewhere, so a start as root refuses them. The
// configuration checker (tools/morvane-check) asks the same questions.
//
// On POSIX systems each must be owned by root and writable by nobody else,
// and so must each directory on its path, links resolved one name at a time
// (os/trusted_directory.h). On Windows nothing is checked here: the install
// directory's access rules keep others out.
//
// Any thread; reads the file system and the working directory.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace app {

// A file or directory that a start as root does not take: what() names it,
// says what is wrong and what to do.
class UntrustedStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What is wrong with `path` (`role` names it for people, e.g. "the engine"),
// as the full message of UntrustedStartError; empty when the program does not
// run as root, when only root and nobody else can change it, or when it does
// not exist (reading or running it then says so).
[[nodiscard]] std::string untrusted_start_problem(const std::filesystem::path& path, bool directory,
                                                  std::string_view role);

// Checks the working directory, the engine (on platforms that have one),
// CONFIG_FILE and deployment_file() in this order. Throws
// UntrustedStartError at the first that a start as root does not take.
void check_start_files_trusted();

}  // namespace app
