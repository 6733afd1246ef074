#include "app/update/install_linux.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/config/service_notices.h"
#include "log/log.h"
#include "os/atomic_file.h"
#include "os/service_notify.h"
#include "release/archive.h"

namespace app {
namespace {

namespace fs = std::filesystem;

const logging::Logger kAppLog("app");

// Bash lines after the first are indented by eight blanks; the text ends with
// a line of eight blanks and no line feed.
constexpr std::string_view kScriptTemplate =
    "#!/bin/bash\n"
    "        # Wait for main process to exit\n"
    "        sleep 2\n"
    "\n"
    "        # Copy new files\n"
    "        cp -r \"{src_dir}\"/* \"{dst_dir}/\"\n"
    "        chmod +x \"{dst_dir}/main\"\n"
    "\n"
    "        # Restart application\n"
    "        \"{dst_dir}/main\"\n"
    "\n"
    "        # Clean up\n"
    "        rm \"{src_dir}/main\"\n"
    "        rm \"$0\"  # Remove this script\n"
    "        ";

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// A path as compared for the purge: "a/./b/" and "a//b" are "a/b".
fs::path comparable(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

void purge(const fs::path& dst_dir, const std::optional<std::vector<std::string>>& exclude) {
  std::vector<fs::path> kept;
  if (exclude) {
    for (const std::string& entry : *exclude) kept.push_back(comparable(entry));
  }
  kAppLog.debug(fmt::format("Purging content of {}", dst_dir.string()));
  // The listing is read whole first: removing entries while iterating may
  // skip or repeat some of them.
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(dst_dir)) {
    entries.push_back(entry.path());
  }
  for (const fs::path& entry : entries) {
    const fs::path candidate = comparable(dst_dir / entry.filename());
    bool keep = false;
    for (const fs::path& k : kept) keep = keep || k == candidate;
    if (!keep) release::remove_path(entry);
  }
}

}  // namespace

std::string update_script_text(const fs::path& src_dir, const fs::path& dst_dir) {
  for (const fs::path* dir : {&src_dir, &dst_dir}) {
    const std::string& text = dir->native();
    const bool unsafe = std::any_of(text.begin(), text.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return c == '"' || c == '$' || c == '`' || c == '\\' || u < 0x20 || u == 0x7f;
    });
    if (unsafe) {
      throw InstallError(fmt::format(
          "the update script cannot name the directory {}: it holds a quote, \"$\", \"`\", a "
          "backslash or a control character",
          logging::escape_controls(text)));
    }
  }
  std::string text(kScriptTemplate);
  replace_all(text, "{src_dir}", src_dir.string());
  replace_all(text, "{dst_dir}", dst_dir.string());
  return text;
}

std::string named_values_text(
    const std::vector<std::pair<std::string, std::string>>& named_values) {
  std::string text = "{";
  for (const auto& [name, value] : named_values) {
    if (text.size() > 1) text += ", ";
    text += fmt::format("'{}': '{}'", name, value);
  }
  return text + "}";
}

void end_process_after_install(proc::Process& /*script*/) {
  (void)logging::flush_console();  // bounded: well within the script's two seconds
  std::fflush(nullptr);
  std::_Exit(0);
}

void linux_install(const InstallArgs& args, bool /*symlinks*/, const EndProcess& end_process) {
  const fs::path& src_dir = args.src_dir;
  const fs::path& dst_dir = args.dst_dir;
  kAppLog.debug("Kwargs not used: " + named_values_text(args.named_values));
  if (args.purge_dst_dir) purge(dst_dir, args.exclude_from_purge);
  kAppLog.debug(fmt::format("Moving content of {} to {}.", src_dir.string(), dst_dir.string()));

  const fs::path script = dst_dir / kUpdateScriptName;
  // The script appears with its mode, whatever the umask.
  os::write_file_atomically(script, update_script_text(src_dir, dst_dir),
                            {0755, os::ModeRule::kExact});

  kAppLog.debug(fmt::format("Starting update script: {}", script.string()));
  proc::Options options;
  // A bare file name would be looked up in PATH.
  options.argv = {script.has_parent_path() ? script.string() : "./" + script.string()};
  options.in = options.out = options.err = proc::Stdio::kInherit;
  options.supervised = false;  // the script must outlive the program
  proc::Process child = proc::Process::spawn(options);
  // Under a service manager the script takes over as the service's main
  // process before this one ends, so that the manager neither stops the
  // service (taking the script with it) nor starts it again beside the new
  // program. The new program takes over from the script once it runs.
  if (!os::notify_socket().empty()) {
    kAppLog.debug(
        fmt::format("Telling the service manager that the update script (pid {}) is the main "
                    "process now",
                    child.pid()));
    notify_main_pid(child.pid());
  }
  end_process(child);
}

}  // namespace app
