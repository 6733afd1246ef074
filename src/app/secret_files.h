#pragma once

// The two files that hold passwords: the configuration (the repositories'
// passwords and keys) and the deployment settings (the mail password). Only
// the account the program runs under should be able to read them; the
// program says so at start when others can, and when others can change
// them.

#include <filesystem>
#include <string>

namespace app {

// Who besides its owner may read `file` (a link is followed): "group",
// "others" or "group and others"; empty when nobody else may, and when the
// file does not exist or cannot be examined (reading it shows that).
[[nodiscard]] std::string other_readers(const std::filesystem::path& file);

// Who besides its owner may change `file`, in the same terms.
[[nodiscard]] std::string other_writers(const std::filesystem::path& file);

// Logs a warning that names each of CONFIG_FILE and deployment_file() that
// others may read, and one for each that others may change. Once, at start, after the log
// destination is chosen. Nothing on Windows, where file modes do not say who may read.
void warn_about_readable_secret_files();

}  // namespace app
