#pragma once

// The paths of an entry's FILES_TO_BACKUP that the engine would skip: those
// that do not exist and those that cannot be read. The engine only warns
// about them and makes its snapshot without them, so the checker says it
// before the first backup does. Pure but for the probe; any thread.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/config/platform.h"
#include "tools/morvane-check/report.h"

namespace morvane_check {

enum class PathState { kReadable, kMissing, kUnreadable };

// What the file system says of a path.
using PathProbe = std::function<PathState(const std::string& path)>;

// This machine's file system: a directory is readable when it can be
// listed, a file when it can be opened for reading.
[[nodiscard]] PathState probe_path(const std::string& path);

// One error per path of FILES_TO_BACKUP (split as a backup splits it on
// `platform`) that `probe` finds missing or unreadable. Nothing for an entry
// whose FILES_TO_BACKUP is no string or cannot be split: the configuration
// check reports those.
void report_backup_paths(const nlohmann::json& repo, std::string_view where, Report& report,
                         const PathProbe& probe = probe_path,
                         app::Platform platform = app::running_platform());

}  // namespace morvane_check
