#include "os/process_id_file.h"

#include <unistd.h>

#include <string>

#include "os/files.h"

namespace os {

ProcessIdFile::ProcessIdFile(const std::filesystem::path& path)
    : file_(create_exclusive(path, 0644, ModeRule::kExact)) {
  try {
    write_all(file_, std::to_string(::getpid()) + "\n", path);
  } catch (...) {
    file_ = FileDescriptor();
    remove_file_quietly(path);
    throw;
  }
}

}  // namespace os
