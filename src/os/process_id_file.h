#pragma once

// A file that names this process and shows, for as long as it is held, that
// the process runs: it holds the process ID in decimal and a line end (CR LF
// on Windows, LF elsewhere). On Windows nobody can remove or rename the file
// while it is held, and the system lets go of it when the process ends,
// however it ends; so a batch script that may only run commands learns which
// process to end by reading the file, and that the process has ended by
// removing it, without ever mistaking another process that got the same ID
// later. Readers that share reading (cmd.exe's "<") can read it while it is
// held. On POSIX systems the file only names the process: a held file can be
// removed there.
//
// The file is created new (nothing at the path is ever replaced or followed)
// and its handle is never inherited by a child process, so that no child
// keeps it held after the process has ended. Releasing it leaves the file on
// the disk. One thread at a time per object.

#include <filesystem>

#include "os/file_descriptor.h"

namespace os {

class ProcessIdFile {
 public:
  // Creates `path` holding this process's ID and holds it. Throws
  // std::filesystem::filesystem_error naming the file when anything is at
  // the path already (std::errc::file_exists) or it cannot be created or
  // written; a file created before the failure is removed.
  explicit ProcessIdFile(const std::filesystem::path& path);
  ~ProcessIdFile() = default;
  ProcessIdFile(ProcessIdFile&&) noexcept = default;
  ProcessIdFile& operator=(ProcessIdFile&&) noexcept = default;
  ProcessIdFile(const ProcessIdFile&) = delete;
  ProcessIdFile& operator=(const ProcessIdFile&) = delete;

 private:
  FileDescriptor file_;
};

}  // namespace os
