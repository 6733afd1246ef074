#include "app/status/metrics.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/config/deployment.h"
#include "app/config/identity.h"
#include "app/config/settings.h"
#include "log/log.h"
#include "os/atomic_file.h"
#include "os/clock.h"

namespace app::status {
namespace {

// The length of the UTF-8 sequence at the start of `text`, or 0 when it is
// not a valid one (overlong forms, surrogates and values above U+10FFFF
// included).
std::size_t utf8_sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b = byte(0);
  if (b < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// A label value in the text format: backslash, double quote and line feed
// escaped, invalid UTF-8 replaced.
std::string label_value(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t n = utf8_sequence(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
      continue;
    }
    const char c = text.front();
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::int64_t seconds_of(Time time) {
  return time.time_since_epoch().count();
}

// A sample's value in the format: whole numbers as such, others in the
// shortest form that reads back the same.
using Value = std::optional<std::string>;

Value whole(std::int64_t n) {
  return std::to_string(n);
}
Value whole(std::uint64_t n) {
  return std::to_string(n);
}
Value timestamp(const std::optional<Time>& time) {
  if (!time) return std::nullopt;
  return whole(seconds_of(*time));
}
Value number(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  return fmt::format("{}", x);
}

struct Family {
  std::string_view name;
  std::string_view help;
  std::function<Value(const EntryState&, Time)> value;
};

// The entry's latest backup's engine exit status, when known.
Value last_exit_status(const EntryState& e) {
  if (e.last_result == Outcome::kFailure) {
    if (e.last_failure && e.last_failure->kind == RunKind::kBackup && e.last_failure->exit_status) {
      return whole(static_cast<std::int64_t>(*e.last_failure->exit_status));
    }
    return std::nullopt;
  }
  if (!e.last_success) return std::nullopt;
  return whole(static_cast<std::int64_t>(e.last_success->exit_status));
}

const std::vector<Family>& entry_families() {
  static const std::vector<Family> families = {
      {"morvane_backup_last_success_timestamp_seconds",
       "When the entry's last successful backup (a partial snapshot included) ended, in seconds "
       "since 1970.",
       [](const EntryState& e, Time) {
         return e.last_success ? timestamp(e.last_success->time) : std::nullopt;
       }},
      {"morvane_backup_last_attempt_timestamp_seconds",
       "When the entry's last backup attempt started, in seconds since 1970.",
       [](const EntryState& e, Time) {
         return e.last_attempt ? timestamp(e.last_attempt->start) : std::nullopt;
       }},
      {"morvane_backup_last_failure_timestamp_seconds",
       "When the entry's last failed run (backup, retention or check) ended, in seconds since "
       "1970.",
       [](const EntryState& e, Time) {
         return e.last_failure ? timestamp(e.last_failure->time) : std::nullopt;
       }},
      {"morvane_backup_last_duration_seconds", "How long the entry's last successful backup took.",
       [](const EntryState& e, Time) {
         return e.last_success ? number(e.last_success->duration_seconds) : std::nullopt;
       }},
      {"morvane_backup_last_exit_status",
       "The engine's exit status of the entry's latest backup: 0 success, 3 partial snapshot, "
       "other values failures.",
       [](const EntryState& e, Time) { return last_exit_status(e); }},
      {"morvane_backup_last_partial",
       "1 when the entry's latest backup made a partial snapshot (some files could not be read), "
       "else 0.",
       [](const EntryState& e, Time) {
         return whole(std::int64_t{e.last_result == Outcome::kPartial ? 1 : 0});
       }},
      {"morvane_backup_last_files_new", "Files new in the entry's last successful backup.",
       [](const EntryState& e, Time) {
         return e.last_success ? whole(e.last_success->files_new) : std::nullopt;
       }},
      {"morvane_backup_last_files_changed", "Files changed in the entry's last successful backup.",
       [](const EntryState& e, Time) {
         return e.last_success ? whole(e.last_success->files_changed) : std::nullopt;
       }},
      {"morvane_backup_last_added_bytes",
       "Bytes the entry's last successful backup added to the repository.",
       [](const EntryState& e, Time) {
         return e.last_success ? whole(e.last_success->bytes_added) : std::nullopt;
       }},
      {"morvane_backup_failures_in_row", "Failed runs of the entry since its last success.",
       [](const EntryState& e, Time) {
         return whole(static_cast<std::int64_t>(e.failures_in_row));
       }},
      {"morvane_backup_alarm_window_seconds",
       "How long the entry may go without a successful backup before it is overdue.",
       [](const EntryState& e, Time) { return whole(std::int64_t{e.alarm_window.count()}); }},
      {"morvane_backup_overdue",
       "1 when the entry's last successful backup (or, without one, its first attempt) is older "
       "than its alarm window, else 0.",
       [](const EntryState& e, Time now) {
         return whole(std::int64_t{is_overdue(e, now) ? 1 : 0});
       }},
  };
  return families;
}

void family_head(std::string& out, std::string_view name, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
}

}  // namespace

std::string render_metrics(const ProgramState& state, std::string_view version, Time now) {
  std::string out;
  family_head(out, "morvane_info", "The program's version; always 1.");
  out += fmt::format("morvane_info{{version=\"{}\"}} 1\n", label_value(version));
  family_head(out, "morvane_metrics_written_timestamp_seconds",
              "When the program wrote this file, in seconds since 1970.");
  out += fmt::format("morvane_metrics_written_timestamp_seconds {}\n", seconds_of(now));

  // Each entry's labels: its name and its place among the entries of that
  // name.
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < state.entries.size(); ++i) {
    std::size_t same = 1;
    for (std::size_t j = 0; j < i; ++j) same += state.entries[j].name == state.entries[i].name;
    labels.push_back(
        fmt::format("repository=\"{}\",entry=\"{}\"", label_value(state.entries[i].name), same));
  }
  for (const Family& family : entry_families()) {
    std::string samples;
    for (std::size_t i = 0; i < state.entries.size(); ++i) {
      if (const Value value = family.value(state.entries[i], now)) {
        samples += fmt::format("{}{{{}}} {}\n", family.name, labels[i], *value);
      }
    }
    if (samples.empty()) continue;
    family_head(out, family.name, family.help);
    out += samples;
  }

  const auto update = [&](std::string_view name, std::string_view help,
                          const std::optional<Time>& time) {
    if (!time) return;
    family_head(out, name, help);
    out += fmt::format("{} {}\n", name, seconds_of(*time));
  };
  update("morvane_update_last_attempt_timestamp_seconds",
         "When the last update search started, in seconds since 1970.", state.update.last_attempt);
  update("morvane_update_last_success_timestamp_seconds",
         "When the last update search succeeded, in seconds since 1970.",
         state.update.last_success);
  return out;
}

void write_metrics_file(const std::filesystem::path& dir, std::string_view text) {
  const std::filesystem::path file = dir / METRICS_FILE_NAME;
  try {
    os::write_file_atomically(file, text, {0644, os::ModeRule::kExact});
  } catch (const std::filesystem::filesystem_error& e) {
    throw MetricsError(fmt::format("the metrics file \"{}\" (METRICS_DIR) cannot be written: {}",
                                   path_text(file), e.code().message()));
  }
}

void publish_metrics(const ProgramState& state) {
  try {
    const std::optional<std::filesystem::path> dir = load_metrics_dir();
    if (!dir) return;
    const Time now = std::chrono::floor<std::chrono::seconds>(os::wall_clock_now());
    write_metrics_file(*dir, render_metrics(state, APP_VERSION, now));
  } catch (...) {
    logging::Logger("app").error("Konnte Metriken nicht schreiben",
                                 logging::describe(std::current_exception()));
  }
}

}  // namespace app::status
