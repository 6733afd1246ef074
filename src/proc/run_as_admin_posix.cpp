#include "proc/run_as_admin.h"

#include <fmt/format.h>

#include "proc/process.h"

namespace proc {

void run_as_admin(const std::filesystem::path& file) {
  throw ProcessError(fmt::format(
      "cannot start \"{}\" as administrator: this system has no such start", file.string()));
}

}  // namespace proc
