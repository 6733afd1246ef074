#pragma once

// The installation layout and the update settings: where the program runs
// from, where it is installed, where the update client keeps its cache, where
// updates come from and which trusted root metadata it starts from.
//
// establish_layout() fixes them once, as the first step of start-up, on the
// main thread before any other thread exists; afterwards they are constants
// that any thread may read through layout(). Nothing is created on disk here:
// the update search creates the directories when it needs them.
//
// The values are computed by compute_layout(), a pure function of the inputs
// that establish_layout() gathers from the system (platform, environment,
// home directory, executable, build form), so that the rules of every
// platform can be checked on any of them. docs/layout.md describes the layout.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/config/platform.h"

namespace app {

// The layout cannot be established: an unsupported platform, a missing
// environment variable, or a development tree without its development
// settings. The message says what is missing and where.
class LayoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the layout is computed from. Paths are texts in the notation of `os`
// (UTF-8 on Windows), absolute, every symbolic link resolved.
struct LayoutInputs {
  Platform os = Platform::kOther;
  // The packaged program (the form that is installed and updated) rather
  // than a build in a development tree.
  bool frozen = false;
  // The running executable's file. The packaged program's module directory
  // lies beside it.
  std::string executable_path;
  // The root of the development tree the program was built from; used when
  // `frozen` is false.
  std::string source_dir;
  // The update server's host name, the same for both platforms and both
  // endpoints.
  std::string update_host;
  // The value of an environment variable, or nullopt when it is not set.
  std::function<std::optional<std::string>(const std::string& name)> environment;
  // The user's home directory, or nullopt when it cannot be determined.
  // Asked for on macOS only.
  std::function<std::optional<std::string>()> home_dir;
  // The content of a file; throws an exception that says why when it cannot
  // be read. Asked for the development settings only.
  std::function<std::string(const std::string& path)> read_file;
};

// The update server's addresses for one platform. Both end with a slash; the
// update client appends file names.
struct UpdateEndpoints {
  std::string METADATA_BASE_URL;
  std::string TARGET_BASE_URL;
};

// The endpoints on `host` for `os`: Windows and Linux have their own pair,
// other platforms none.
[[nodiscard]] std::optional<UpdateEndpoints> update_endpoints(Platform os, std::string_view host);

// The settings, named as the rest of the program and the documentation name
// them. Paths are texts in the platform's notation (UTF-8 on Windows); use
// as_path() to turn one into a std::filesystem::path.
struct Layout {
  std::string MODULE_DIR;
  bool FROZEN = false;
  std::string GLOBAL_OR_LOCAL;
  std::string DEV_DIR;

  std::string PER_USER_DATA_DIR;
  std::string PER_USER_PROGRAMS_DIR;
  std::string PER_MACHINE_PROGRAMS_DIR;
  std::string PER_MACHINE_DATA_DIR;

  std::string PROGRAMS_DIR;
  std::string DATA_DIR;

  std::string INSTALL_DIR;
  std::string UPDATE_CACHE_DIR;
  std::string METADATA_DIR;
  std::string TARGET_DIR;
  // Absent on macOS.
  std::optional<UpdateEndpoints> endpoints;
  std::string TRUSTED_ROOT_SRC;
  std::string TRUSTED_ROOT_DST;
};

// The directory of the application's code: the executable's directory /
// "app" in the packaged program, the source tree's "src" / "app" otherwise.
// Throws LayoutError when the input it needs is empty.
[[nodiscard]] std::string module_dir_of(const LayoutInputs& inputs);

// Every setting, in the order they build on each other. The environment
// variables are read only on Windows, "LOCALAPPDATA", "ProgramFiles",
// "PROGRAMDATA" in this order; the development settings are read only when
// `frozen` is false. Throws LayoutError.
[[nodiscard]] Layout compute_layout(const LayoutInputs& inputs);

// Gathers the inputs from the system, computes the layout, prints MODULE_DIR
// as one line on standard output and keeps the layout for layout(). MODULE_DIR
// is printed before any failure of the rest. Once, on the main thread, before
// other threads start. Throws LayoutError, or std::system_error when the
// executable cannot be found.
void establish_layout();

// The layout that establish_layout() computes, computed anew from the system
// without printing or keeping it; for tools built beside the program. Throws
// as establish_layout() does.
[[nodiscard]] Layout running_layout();

// The layout kept by establish_layout(). Throws std::logic_error before.
[[nodiscard]] const Layout& layout();

// The directory that holds the running executable, every symbolic link
// resolved. Found once (by establish_layout() at start, or at the first call)
// and kept: a package upgrade that replaces the executable's file under the
// running program does not change it. Throws std::system_error when it cannot
// be determined.
[[nodiscard]] const std::filesystem::path& executable_dir();

// The working directory that the Linux package gives the program
// (deploy/package.cmake): the engine's link lies in it, the configuration and
// the log in its parent.
inline constexpr const char* PACKAGED_WORKING_DIR = "/var/lib/morvane/engine";

// PACKAGED_WORKING_DIR on Linux when it is a directory (the package is
// installed), else nullopt. Looks at the file system, unlike the rest here.
[[nodiscard]] std::optional<std::filesystem::path> packaged_working_dir();

// A layout path text as a path: UTF-8 on Windows, bytes as they are
// elsewhere.
[[nodiscard]] std::filesystem::path as_path(std::string_view text);

// A path as text, the inverse of as_path: UTF-8 on Windows, bytes as they are
// elsewhere. The form paths take in log records, messages and command lines.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace app
