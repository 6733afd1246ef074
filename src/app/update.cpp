#include "app/update.h"

#include <string>

#include <fmt/format.h>

#include "log/log.h"

namespace app {

void print_changes(const nlohmann::json& custom_metadata) {
  if (custom_metadata.is_null()) return;
  if (!custom_metadata.is_object()) {
    throw UpdateError("the update's custom metadata is not a mapping of names to values");
  }
  if (custom_metadata.empty()) return;
  const auto changes = custom_metadata.find("changes");
  if (changes != custom_metadata.end() && !changes->is_array()) {
    throw UpdateError("the update's custom metadata has \"changes\" that is not a list");
  }
  logging::print_line("changes in this update:");
  if (changes == custom_metadata.end()) return;
  for (const nlohmann::json& item : *changes) {
    const std::string text = item.is_string() ? item.get<std::string>() : item.dump();
    // The tab belongs to the line's layout; only the change text is escaped.
    logging::print_raw("\t- " + logging::escape_controls(text) + "\n");
  }
}

void progress_hook(std::uint64_t bytes_downloaded, std::uint64_t bytes_expected) {
  if (bytes_expected == 0) {
    throw UpdateError("the download's expected size is zero, so no progress can be shown");
  }
  const double percent =
      static_cast<double>(bytes_downloaded) / static_cast<double>(bytes_expected) * 100.0;
  std::string text = fmt::format("\r{:.1f}%", percent);
  if (percent >= 100.0) text += '\n';
  logging::print_raw(text);
}

}  // namespace app
