#pragma once

// The state as metrics in the Prometheus text exposition format (0.0.4), in
// a file "morvane.prom" for the textfile collector of node_exporter (Linux)
// or windows_exporter (Windows), which read the same format. The file is
// written whole under a temporary name beside it and renamed, so that the
// collector never reads half of it; the temporary name does not end in
// ".prom", so the collector never picks it up.
//
// Every entry's samples carry two labels: `repository`, the entry's
// REPO_NAME, and `entry`, "1" for the first entry of that name in the state,
// "2" for the second and so on, so that entries of the same name stay
// distinct and an entry's series do not change when other entries come or
// go. The repository address is never a label.
//
// render_metrics and metrics_file are pure; write_metrics_file and
// publish_metrics do I/O. Any thread; concurrent writers of the same
// directory each put a whole file in place, the last one wins.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/status/state.h"

namespace app::status {

// The file name in the metrics directory.
inline constexpr const char* METRICS_FILE_NAME = "morvane.prom";

// The metrics file could not be written. The message names the file.
class MetricsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The metrics of `state` at `now` for the program of `version`, in the text
// format with HELP and TYPE lines, each family's samples together, ending
// with a line feed. Label values are escaped as the format says (backslash,
// double quote, line feed); bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string render_metrics(const ProgramState& state, std::string_view version,
                                         Time now);

// `text` as `dir` / METRICS_FILE_NAME, atomically, mode 0644 exactly (the
// exporter reads it under its own account). Throws MetricsError.
void write_metrics_file(const std::filesystem::path& dir, std::string_view text);

// When the deployment settings name a METRICS_DIR, writes the metrics of
// `state` there, at the wall clock's time, for this program's version.
// Without a deployment settings file, or without METRICS_DIR in it, does
// nothing. Never throws: a failure is logged as "Konnte Metriken nicht
// schreiben" with its details, and the caller goes on.
void publish_metrics(const ProgramState& state);

}  // namespace app::status
