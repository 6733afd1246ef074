#include "tools/morvane-check/path_check.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/backup/word_split.h"

namespace morvane_check {

PathState probe_path(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(fs::u8path(path), ec);
  if (status.type() == fs::file_type::not_found) return PathState::kMissing;
  if (ec) return PathState::kUnreadable;
  if (fs::is_directory(status)) {
    fs::directory_iterator listing(fs::u8path(path), ec);
    return ec ? PathState::kUnreadable : PathState::kReadable;
  }
  std::ifstream file(fs::u8path(path), std::ios::binary);
  return file.is_open() ? PathState::kReadable : PathState::kUnreadable;
}

void report_backup_paths(const nlohmann::json& repo, std::string_view where, Report& report,
                         const PathProbe& probe, app::Platform platform) {
  auto files = repo.find("FILES_TO_BACKUP");
  if (files == repo.end() || !files->is_string()) return;
  std::vector<std::string> paths;
  try {
    paths = platform == app::Platform::kWindows
                ? app::split_words_windows(files->get_ref<const std::string&>())
                : app::split_words_posix(files->get_ref<const std::string&>());
  } catch (const app::WordSplitError&) {
    return;
  }
  for (const std::string& path : paths) {
    switch (probe(path)) {
      case PathState::kReadable:
        break;
      case PathState::kMissing:
        report.error(where,
                     fmt::format("FILES_TO_BACKUP: {} does not exist; the backup skips it", path));
        break;
      case PathState::kUnreadable:
        report.error(
            where,
            fmt::format("FILES_TO_BACKUP: {} cannot be read here; the backup skips it", path));
        break;
    }
  }
}

}  // namespace morvane_check
