#pragma once

// How the log names the runs under way, the process groups signalled and the
// waits when runs are interrupted: by the program's end (app/shutdown.h) and
// for an update that waited too long for them (install_moment.h).

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace app {

// "10 s", or "250 ms" for a wait of no whole seconds.
inline std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

// "backup Alpha, backup Beta", or "kein Lauf".
inline std::string run_list(const std::vector<std::string>& names) {
  return names.empty() ? std::string("kein Lauf") : fmt::format("{}", fmt::join(names, ", "));
}

// "1 Prozessgruppe", "2 Prozessgruppen".
inline std::string groups_text(std::size_t count) {
  return fmt::format("{} Prozessgruppe{}", count, count == 1 ? "" : "n");
}

}  // namespace app
