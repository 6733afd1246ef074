#include "os/trusted_directory.h"

namespace os {

UntrustedDirectoryError::UntrustedDirectoryError(const std::filesystem::path& directory,
                                                 const std::string& problem)
    : std::runtime_error(directory.string() + ": " + problem),
      directory_(directory),
      problem_(problem) {}

}  // namespace os
