#include "app/config/settings.h"

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/config/identity.h"
#include "app/config/json_limits.h"
#include "json/bounded_json.h"
#include "log/log.h"
#include "os/environment.h"
#include "os/regular_file.h"

namespace app {
namespace {

// How this build was made (docs/layout.md): a build for the release archive
// is configured with MORVANE_PACKAGED; any other build runs from the source
// tree it was built from, whose root CMake hands in as MORVANE_SOURCE_DIR.
#ifdef MORVANE_PACKAGED
constexpr bool kFrozen = true;
constexpr const char* kSourceDir = "";
#else
constexpr bool kFrozen = false;
constexpr const char* kSourceDir = MORVANE_SOURCE_DIR;
#endif

// The update server's host until the deployment settings name it: a name
// reserved never to resolve, so that an update search fails at its first
// download instead of asking some other server.
constexpr const char* kUpdateHost = "updates.invalid";

// The development settings, relative to the development tree's root.
constexpr const char* kDevSettingsDir = "deploy";
constexpr const char* kDevSettingsFile = "repo_settings.json";
constexpr std::size_t kMaxDevSettingsSize = 64 * 1024;

bool is_separator(Platform os, char c) {
  return c == '/' || (os == Platform::kWindows && c == '\\');
}

// `dir` / `name` in the notation of `os`.
std::string join(Platform os, std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && !is_separator(os, path.back()))
    path += os == Platform::kWindows ? '\\' : '/';
  path += name;
  return path;
}

// The directory that holds `path`: its last name taken away. The root ("/",
// "C:\") is its own parent.
std::string parent_of(Platform os, std::string_view path) {
  std::size_t end = path.size();
  while (end > 1 && is_separator(os, path[end - 1])) --end;
  std::size_t last = end;
  while (last > 0 && !is_separator(os, path[last - 1])) --last;
  if (last == 0) return std::string(path.substr(0, end));  // a bare name
  std::size_t keep = last - 1;
  while (keep > 0 && is_separator(os, path[keep - 1])) --keep;
  const bool drive_root = os == Platform::kWindows && keep == 2 && path[1] == ':';
  if (keep == 0 || drive_root) return std::string(path.substr(0, keep + 1));
  return std::string(path.substr(0, keep));
}

bool is_absolute(Platform os, std::string_view path) {
  if (!path.empty() && is_separator(os, path.front())) return true;
  return os == Platform::kWindows && path.size() >= 2 && path[1] == ':';
}

std::string required_variable(const LayoutInputs& inputs, const char* name) {
  std::optional<std::string> value = inputs.environment(name);
  // An empty value counts as absent: Windows cannot hold one, and an empty
  // base directory would put the program's directories at the drive's root.
  if (!value || value->empty()) {
    throw LayoutError(fmt::format("the environment variable \"{}\" is not set", name));
  }
  return *value;
}

// REPO_DIR from the development settings at `tree_root`, as a path below it.
std::string dev_repo_dir(const LayoutInputs& inputs, const std::string& tree_root) {
  const Platform os = inputs.os;
  const std::string file = join(os, join(os, tree_root, kDevSettingsDir), kDevSettingsFile);
  const auto fail = [&](std::string_view what) -> LayoutError {
    return LayoutError(fmt::format("development settings \"{}\": {}", file, what));
  };
  std::string text;
  try {
    text = inputs.read_file(file);
  } catch (const std::exception& e) {
    throw fail(
        fmt::format("cannot be read: {} (a development build needs them; a build for "
                    "the release archive is configured with MORVANE_PACKAGED=ON)",
                    e.what()));
  }
  nlohmann::json settings;
  try {
    settings = bounded_json::parse(text, kMaxJsonDepth);
  } catch (const bounded_json::TooDeepError& e) {
    throw fail(e.what());
  } catch (const nlohmann::json::exception&) {
    throw fail("is not valid JSON");
  }
  if (!settings.is_object()) throw fail("does not hold a JSON object");
  const auto it = settings.find("REPO_DIR");
  if (it == settings.end()) throw fail("key \"REPO_DIR\" is missing");
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw fail("key \"REPO_DIR\" must be a non-empty string");
  }
  std::string repo_dir = it->get<std::string>();
  if (is_absolute(os, repo_dir)) throw fail("key \"REPO_DIR\" must be relative to the tree's root");
  if (os == Platform::kWindows) {
    for (char& c : repo_dir) {
      if (c == '/') c = '\\';
    }
  }
  return join(os, tree_root, repo_dir);
}

struct Executable {
  std::filesystem::path file;
  std::filesystem::path dir;
};

// Found at the first call and kept until the process ends (never destroyed,
// so that no thread sees it go at exit).
const Executable& executable() {
  static const Executable* found = [] {
    std::filesystem::path file = os::executable_path();
    std::filesystem::path dir = file.parent_path();
    return new Executable{std::move(file), std::move(dir)};
  }();
  return *found;
}

const Layout*& stored_layout() {
  static const Layout* stored = nullptr;
  return stored;
}

// The development tree's root, absolute, links resolved as far as it exists.
std::string source_dir() {
  if (kFrozen) return "";
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::weakly_canonical(as_path(kSourceDir), ec);
  if (ec) dir = std::filesystem::absolute(as_path(kSourceDir));
  return path_text(dir.make_preferred());
}

}  // namespace

std::optional<UpdateEndpoints> update_endpoints(Platform os, std::string_view host) {
  const char* platform = nullptr;
  if (os == Platform::kWindows) {
    platform = "windows";
  } else if (os == Platform::kLinux) {
    platform = "linux";
  } else {
    return std::nullopt;
  }
  return UpdateEndpoints{fmt::format("https://{}/morvane/{}/metadata/", host, platform),
                         fmt::format("https://{}/morvane/{}/targets/", host, platform)};
}

std::string module_dir_of(const LayoutInputs& inputs) {
  const Platform os = inputs.os;
  if (inputs.frozen) {
    if (inputs.executable_path.empty()) throw LayoutError("the program's executable is unknown");
    return join(os, parent_of(os, inputs.executable_path), "app");
  }
  if (inputs.source_dir.empty()) throw LayoutError("the program's source tree is unknown");
  return join(os, join(os, inputs.source_dir, "src"), "app");
}

Layout compute_layout(const LayoutInputs& inputs) {
  const Platform os = inputs.os;
  Layout l;
  l.MODULE_DIR = module_dir_of(inputs);
  l.FROZEN = inputs.frozen;
  l.GLOBAL_OR_LOCAL = "GLOBAL";
  const std::string tree_root = parent_of(os, parent_of(os, l.MODULE_DIR));
  l.DEV_DIR = join(os, tree_root, "bin");

  switch (os) {
    case Platform::kWindows:
      l.PER_USER_DATA_DIR = required_variable(inputs, "LOCALAPPDATA");
      l.PER_USER_PROGRAMS_DIR = join(os, l.PER_USER_DATA_DIR, "Programs");
      l.PER_MACHINE_PROGRAMS_DIR = required_variable(inputs, "ProgramFiles");
      l.PER_MACHINE_DATA_DIR = required_variable(inputs, "PROGRAMDATA");
      break;
    case Platform::kMac: {
      const std::optional<std::string> home = inputs.home_dir();
      if (!home || home->empty()) throw LayoutError("the user's home directory is unknown");
      l.PER_USER_DATA_DIR = join(os, *home, "Library");
      l.PER_USER_PROGRAMS_DIR = join(os, *home, "Applications");
      l.PER_MACHINE_PROGRAMS_DIR = "/Applications";
      l.PER_MACHINE_DATA_DIR = "/Library";
      break;
    }
    case Platform::kLinux:
      l.PER_USER_DATA_DIR = "/usr/local";
      l.PER_USER_PROGRAMS_DIR = "/usr/local";
      l.PER_MACHINE_PROGRAMS_DIR = "/opt";
      l.PER_MACHINE_DATA_DIR = "/opt";
      break;
    case Platform::kOther:
      throw LayoutError("Unsupported platform");
  }

  const bool local = l.GLOBAL_OR_LOCAL == "LOCAL";
  if (inputs.frozen) {
    l.PROGRAMS_DIR = local ? l.PER_USER_PROGRAMS_DIR : l.PER_MACHINE_PROGRAMS_DIR;
    l.DATA_DIR = local ? l.PER_USER_DATA_DIR : l.PER_MACHINE_DATA_DIR;
  } else {
    l.PROGRAMS_DIR = l.DEV_DIR;
    l.DATA_DIR = l.DEV_DIR;
  }

  l.INSTALL_DIR = join(os, l.PROGRAMS_DIR, APP_NAME);
  l.UPDATE_CACHE_DIR = join(os, join(os, l.DATA_DIR, APP_NAME), "update_cache");
  l.METADATA_DIR = join(os, l.UPDATE_CACHE_DIR, "metadata");
  l.TARGET_DIR = join(os, l.UPDATE_CACHE_DIR, "targets");
  l.endpoints = update_endpoints(os, inputs.update_host);

  l.TRUSTED_ROOT_SRC = join(os, parent_of(os, l.MODULE_DIR), "root.json");
  if (!inputs.frozen) {
    l.TRUSTED_ROOT_SRC =
        join(os, join(os, dev_repo_dir(inputs, tree_root), "metadata"), "root.json");
  }
  l.TRUSTED_ROOT_DST = join(os, l.METADATA_DIR, "root.json");
  return l;
}

namespace {

// The inputs of this program's layout, gathered from the system.
LayoutInputs running_inputs() {
  LayoutInputs inputs;
  inputs.os = running_platform();
  inputs.frozen = kFrozen;
  inputs.executable_path = path_text(executable().file);
  inputs.source_dir = source_dir();
  inputs.update_host = kUpdateHost;
  inputs.environment = os::environment_variable;
  inputs.home_dir = os::home_directory;
  inputs.read_file = [](const std::string& path) {
    return os::read_regular_file(as_path(path), kMaxDevSettingsSize);
  };
  return inputs;
}

}  // namespace

void establish_layout() {
  const Layout*& stored = stored_layout();
  if (stored != nullptr) throw std::logic_error("the installation layout is established twice");
  const LayoutInputs inputs = running_inputs();
  logging::print_line(module_dir_of(inputs));
  stored = new Layout(compute_layout(inputs));
}

Layout running_layout() {
  return compute_layout(running_inputs());
}

const Layout& layout() {
  const Layout* stored = stored_layout();
  if (stored == nullptr) throw std::logic_error("the installation layout is not established");
  return *stored;
}

const std::filesystem::path& executable_dir() {
  return executable().dir;
}

std::filesystem::path as_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::optional<std::filesystem::path> packaged_working_dir() {
  if (running_platform() != Platform::kLinux) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_directory(PACKAGED_WORKING_DIR, ec)) return std::nullopt;
  return std::filesystem::path(PACKAGED_WORKING_DIR);
}

}  // namespace app
