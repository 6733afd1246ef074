#pragma once

// Small pieces the benchmarks share: a scratch directory, files, the clock
// and figures read from /proc/<pid>/status. Linux only, like the benchmarks.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace bench {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes. Owns the directory; move-less and
// copy-less. One thread.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / fmt::format("{}-XXXXXX", prefix)).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes a helper script that the program under test starts as its engine.
inline void write_executable(const std::filesystem::path& file, std::string_view text) {
  write_file(file, text);
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                std::filesystem::perms::others_exec);
}

using Clock = std::chrono::steady_clock;

[[nodiscard]] inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The number in a "Name:   value [kB]" line of a /proc status-like text.
[[nodiscard]] inline std::optional<long> status_field(std::string_view status,
                                                      std::string_view name) {
  std::size_t pos = 0;
  while (pos < status.size()) {
    std::size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == ':') {
      return std::strtol(std::string(line.substr(name.size() + 1)).c_str(), nullptr, 10);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

[[nodiscard]] inline std::string format_kib(std::optional<long> kib) {
  if (!kib) return "n/a";
  return fmt::format("{:.2f} MiB", static_cast<double>(*kib) / 1024.0);
}

[[nodiscard]] inline const char* met(bool ok) {
  return ok ? "met" : "not met";
}

}  // namespace bench
