#pragma once

// A Wine prefix for the tests that run Windows programs under Wine
// (scripts/wine-exec): its wineserver running while the object lives, the
// paths of its drive C: both ways, and programs started in it.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace testsupport {

// The prefix at `path`, with its wineserver running; whatever an earlier
// run left running in it is ended first, and the destructor ends the server
// and every program still running in the prefix. Wine runs with `env` (this
// process's environment when empty). The output of starting and stopping
// goes to files beside the prefix. One thread uses an object.
class WinePrefix {
 public:
  WinePrefix(fs::path wine_exec, fs::path path, std::vector<std::string> env = {},
             std::chrono::seconds start_limit = std::chrono::seconds(300))
      : wine_exec_(std::move(wine_exec)), path_(std::move(path)), env_(std::move(env)) {
    fs::create_directories(path_.parent_path());
    stop();
    const fs::path out = path_.string() + ".start.out", err = path_.string() + ".start.err";
    {
      Child start({wine_exec_.string(), path_.string(), "--start"}, path_.parent_path(), out, err,
                  env_);
      // A new prefix takes a while to make.
      started_ = start.wait(start_limit) == 0;
    }
    start_output_ = read_file(out) + read_file(err);
  }
  ~WinePrefix() { stop(); }
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  [[nodiscard]] bool started() const { return started_; }
  // What starting the prefix printed, for a failure's message.
  [[nodiscard]] const std::string& start_output() const { return start_output_; }

  const fs::path& path() const { return path_; }
  fs::path drive_c() const { return path_ / "drive_c"; }
  // A path of drive C: as the Linux side finds it.
  fs::path on_linux(std::string windows) const {
    std::replace(windows.begin(), windows.end(), '\\', '/');
    return drive_c() / windows.substr(std::string("C:/").size());
  }
  // The temporary directory of the prefix's user (%TEMP%): Temp or
  // AppData\Local\Temp in the user's profile, by the version of Wine.
  fs::path temp_dir() const {
    for (const fs::directory_entry& e : fs::directory_iterator(drive_c() / "users")) {
      if (e.path().filename() == "Public") continue;
      for (const fs::path& temp : {e.path() / "Temp", e.path() / "AppData" / "Local" / "Temp"}) {
        if (fs::is_directory(temp)) return temp;
      }
    }
    return {};
  }
  // A path below drive_c() as Windows names it.
  std::string on_windows(const fs::path& path) const {
    std::string text = "C:\\" + fs::relative(path, drive_c()).string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
  }

  // The Windows program `exe` started under Wine in `cwd`.
  std::unique_ptr<Child> run(const fs::path& exe, const std::vector<std::string>& args,
                             const fs::path& cwd, const fs::path& out, const fs::path& err) const {
    std::vector<std::string> argv = {wine_exec_.string(), path_.string(), exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, cwd, out, err, env_);
  }

 private:
  void stop() const {
    Child stop({wine_exec_.string(), path_.string(), "--stop"}, path_.parent_path(),
               path_.string() + ".stop.out", path_.string() + ".stop.err", env_);
    (void)stop.wait(std::chrono::seconds(60));
  }

  fs::path wine_exec_;
  fs::path path_;
  std::vector<std::string> env_;
  bool started_ = false;
  std::string start_output_;
};

}  // namespace testsupport
