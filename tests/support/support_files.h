#pragma once

// Small helpers shared by the tests that need nothing of one platform:
// temporary directories, whole files, log records, waiting for a condition.
// tests/capture_stream.h redirects the standard streams; tests/support.h adds
// the POSIX side (processes).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// A fresh directory below the system's temporary directory, only its
// owner's, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path candidate =
          fs::temp_directory_path() / ("morvane-test-" + std::to_string(random() % 1000000000));
      if (fs::create_directory(candidate)) {
        fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace);
        path_ = std::move(candidate);
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary directory");
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The permission bits of `path` (of what a link points to).
inline unsigned mode_of(const fs::path& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 07777;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The names directly in `dir`; throws when it is not a directory.
inline std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The record lines of a log text, without detail lines.
inline std::vector<std::string> record_lines(const std::string& text) {
  std::vector<std::string> records;
  for (const std::string& line : split_lines(text)) {
    for (const char* level : {"DEBUG:", "INFO:", "WARNING:", "ERROR:"}) {
      if (line.rfind(level, 0) == 0) {
        records.push_back(line);
        break;
      }
    }
  }
  return records;
}

// Waits until `done` holds, checking every 50 ms, for at most `limit`.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// What the program writes on standard error, once, when it finds neither a
// session bus nor an X display for its tray icon: the case for every test
// run with base_environment().
inline const std::string kHeadlessTrayNotice =
    "Morvane: tray icon unavailable: no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS and "
    "XDG_RUNTIME_DIR are not set); no X display (DISPLAY is not set)\n";

// `text` without the headless tray notice, for checks of standard error made
// at a moment when the tray thread may or may not have written it yet.
inline std::string without_tray_notice(std::string text) {
  if (const auto at = text.find(kHeadlessTrayNotice); at != std::string::npos) {
    text.erase(at, kHeadlessTrayNotice.size());
  }
  return text;
}

}  // namespace testsupport
