#include "app/update/install_linux.h"

#include <algorithm>
#include <cctype>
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

// The update script. At every moment "<install dir>/main" is a whole
// program, the old one or the new one: each top-level entry of the new version
// is copied under a temporary name in the install directory, synced and
// renamed over the old one, the program and then the release's version file
// last, and the first step that fails stops the copying. So the version file
// never names a newer release than the program beside it (the Debian
// package's maintainer script reads it to decide whether its own release
// replaces the one installed). What is replaced is kept in "previous" (hard links, so
// that it costs no space) until the new program has written the readiness
// file named by MORVANE_READY_FILE, which it does once its scheduler runs.
// When a step fails, or the new program ends or is not ready within the
// bound, the previous files are put back, the failure is recorded in the
// update cache (see docs/admin.md) and the previous program is
// started; the update search then leaves that version alone for a day.
// The script removes only its own staging tree and itself. The new program
// runs in the background so that the script can watch it; its standard input
// is handed on explicitly, and the program takes SIGINT and SIGTERM back
// itself.
constexpr std::string_view kScriptTemplate = R"script(#!/bin/bash
src="{src_dir}"
dst="{dst_dir}"
version="{version}"
record="{failure_record}"
ready="$src/.ready"
ready_seconds={ready_seconds}
previous="$dst/previous"
replaced=()
added=()

# Wait for main process to exit
sleep 2

# $1 as the text of a JSON string: a name or path in a reason may hold a
# quote or a backslash.
json_text() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\t'/\\t}
  printf '%s' "$s"
}

record_failure() {
  local tmp="$record.$$.tmp"
  echo "Update to $version failed: $1" >&2
  printf '{"version": "%s", "failed_at": %s, "reason": "%s", "reported": false}\n' \
    "$(json_text "$version")" "$(date +%s)" "$(json_text "$1")" >"$tmp" && chmod 0644 "$tmp" && sync "$tmp" &&
    mv -f "$tmp" "$record" || rm -f "$tmp"
}

put_back() {
  local name
  for name in "${added[@]}"; do rm -rf "${dst:?}/$name"; done
  for ((i = ${#replaced[@]} - 1; i >= 0; i--)); do
    name="${replaced[i]}"
    if [[ -d $previous/$name && ! -L $previous/$name ]]; then
      rm -rf "${dst:?}/$name" && mv "$previous/$name" "$dst/$name"
    else
      mv -f "$previous/$name" "$dst/$name"
    fi
  done
  sync "$dst"
}

# Copies one top-level entry under a temporary name, syncs it and renames it
# over the old one, which is kept in "previous". A directory is the old
# directory with the new files over it, so that files the new version does
# not carry stay.
install_entry() {
  local name="$1" tmp="$dst/.$1.new" old="$dst/$1"
  rm -rf "$tmp" || return 1
  if [[ -d $src/$name && ! -L $src/$name ]]; then
    if [[ -d $old && ! -L $old ]]; then cp -a "$old" "$tmp" || return 1; fi
    mkdir -p "$tmp" && cp -r "$src/$name/." "$tmp/" || return 1
  else
    cp -P "$src/$name" "$tmp" || return 1
  fi
  if [[ $name == main ]]; then chmod +x "$tmp" || return 1; fi
  find "$tmp" -exec sync {} + || return 1
  if [[ -e $old || -L $old ]]; then
    if [[ -d $old && ! -L $old ]]; then
      mv "$old" "$previous/$name" || return 1
      replaced+=("$name")
      mv "$tmp" "$old" || return 1
    else
      ln "$old" "$previous/$name" 2>/dev/null || cp -pP "$old" "$previous/$name" || return 1
      replaced+=("$name")
      mv -f "$tmp" "$old" || return 1
    fi
  else
    added+=("$name")
    mv "$tmp" "$old" || return 1
  fi
  sync "$dst"
}

# Removes this script, unless a later installation has written its own in
# its place meanwhile (bash reads the script through descriptor 255).
remove_self() {
  if [[ /proc/$$/fd/255 -ef $0 ]]; then rm -f "$0"; fi
}

start_previous() {
  put_back
  record_failure "$1"
  rm -rf "$src" "$previous"
  remove_self
  exec "$dst/main"
}

# Copy new files, the program and its version last
shopt -s nullglob
names=()
for path in "$src"/*; do
  name="${path##*/}"
  [[ $name == main || $name == "{version_file}" ]] || names+=("$name")
done
[[ -e $src/main ]] && names+=(main)
[[ -e $src/{version_file} ]] && names+=("{version_file}")
rm -rf "$previous" && mkdir "$previous" ||
  start_previous "the directory $previous could not be made"
for name in "${names[@]}"; do
  install_entry "$name" || start_previous "$name could not be put in place in $dst"
done

# Restart application and wait until it is ready
rm -f "$ready"
MORVANE_READY_FILE="$ready" "$dst/main" <&0 &
pid=$!
for ((i = 0; i < ready_seconds * 10; i++)); do
  [[ -e $ready ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -e $ready ]]; then
  # Clean up
  rm -rf "$previous" "$src"
  wait "$pid"
  status=$?
  remove_self
  exit "$status"
fi
if kill -0 "$pid" 2>/dev/null; then
  reason="the new program was not ready within $ready_seconds seconds"
  kill -INT "$pid"
  i=0
  while kill -0 "$pid" 2>/dev/null && ((i++ < 300)); do sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
else
  reason="the new program ended before it was ready"
fi
wait "$pid"
start_previous "$reason"
)script";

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

UpdateScriptValues script_values(const InstallArgs& args) {
  UpdateScriptValues values;
  values.src_dir = args.src_dir;
  values.dst_dir = args.dst_dir;
  values.version = args.version.empty() ? args.src_dir.filename().string() : args.version;
  values.failure_record =
      args.failure_record.empty() ? args.dst_dir / kFailedUpdateRecordName : args.failure_record;
  return values;
}

std::string update_script_text(const UpdateScriptValues& values) {
  for (const fs::path* dir : {&values.src_dir, &values.dst_dir, &values.failure_record}) {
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
  const bool plain_version = !values.version.empty() &&
                             std::all_of(values.version.begin(), values.version.end(), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '.';
                             });
  if (!plain_version) {
    throw InstallError(fmt::format("the update script cannot name the version \"{}\"",
                                   logging::escape_controls(values.version)));
  }
  std::string text(kScriptTemplate);
  replace_all(text, "{src_dir}", values.src_dir.string());
  replace_all(text, "{dst_dir}", values.dst_dir.string());
  replace_all(text, "{version}", values.version);
  replace_all(text, "{failure_record}", values.failure_record.string());
  replace_all(text, "{version_file}", std::string(release::kVersionFileName));
  replace_all(text, "{ready_seconds}", std::to_string(values.ready_seconds.count()));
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
  os::write_file_atomically(script, update_script_text(script_values(args)),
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
