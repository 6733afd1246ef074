#include "app/update/install_windows.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/config/settings.h"
#include "app/update/install_outcome.h"
#include "log/log.h"
#include "os/files.h"
#include "os/temporary_file.h"
#include "proc/process.h"
#include "proc/run_as_admin.h"

namespace app {
namespace {

namespace fs = std::filesystem;

const logging::Logger kAppLog("app");

constexpr std::array<std::string_view, 9> kFixedNames = {
    "src_dir",        "dst_dir", "robocopy_options", "log_lines",    "delete_self",
    "failure_record", "version", "failed_at",        "ready_seconds"};

// The version as the failure record names it: the record is written by the
// script from a fixed text, so the version must need no escaping in JSON nor
// in the batch file.
std::string record_version(const InstallArgs& args) {
  // The name after the last separator, whichever way the path is spelt.
  const std::string src = windows_native(path_text(args.src_dir));
  const std::string version =
      args.version.empty() ? src.substr(src.find_last_of('\\') + 1) : args.version;
  const bool plain = !version.empty() && std::all_of(version.begin(), version.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
  if (!plain) {
    throw InstallError(fmt::format("the install script cannot name the version \"{}\"",
                                   logging::escape_controls(version)));
  }
  return version;
}

fs::path write_batch_file(std::string_view prefix, std::string_view suffix, std::string_view text) {
  os::TextFileWriter file = os::TextFileWriter::create_temporary(prefix, suffix);
  file.write(text);
  file.close();
  return file.path();
}

void start_script(const fs::path& script, std::uint32_t flags) {
  proc::Options options;
  options.argv = {path_text(script)};
  options.in = options.out = options.err = proc::Stdio::kInherit;
  options.windows_creation_flags = flags;
  options.supervised = false;  // the script must outlive the program
  proc::Process::spawn(options).detach();
}

}  // namespace

WindowsInstallOptions windows_install_options(const InstallArgs& args) {
  WindowsInstallOptions options;
  for (const auto& [name, value] : args.named_values) {
    if (name == "log_file_name") options.log_file_name = value;
  }
  return options;
}

WindowsInstallSystem windows_install_system() {
  return {.write_batch_file = write_batch_file,
          .resolve = [](const fs::path& path) { return fs::canonical(path); },
          .check_writable = check_install_directory_writable,
          .run_as_admin = proc::run_as_admin,
          .start = start_script,
          .end_process = end_process_after_windows_install};
}

void check_install_directory_writable(const fs::path& dir) {
  std::random_device random;
  const fs::path probe = dir / fmt::format(".morvane-write-check-{:08x}{:08x}", random(), random());
  try {
    os::FileDescriptor file = os::create_exclusive(probe, 0600, os::ModeRule::kExact);
    os::close_checked(file, probe);
  } catch (const std::system_error& e) {
    throw InstallError(fmt::format(
        "the install directory {} cannot be written by this program ({}); the update is not "
        "installed. Run the program with the right to change its install directory.",
        path_text(dir), e.code().message()));
  }
  os::remove_file_quietly(probe);
}

void end_process_after_windows_install() {
  (void)logging::flush_console();  // bounded: a dead console never holds up the end
  std::fflush(nullptr);
  std::_Exit(0);
}

void windows_install(const InstallArgs& args, const WindowsInstallOptions& options,
                     const WindowsInstallSystem& system) {
  const std::string robocopy_options = option_text(robocopy_option_list(
      args.purge_dst_dir, args.exclude_from_purge, options.robocopy_options_override));
  const std::string src_dir = windows_native(path_text(args.src_dir));
  const std::string dst_dir = windows_native(path_text(args.dst_dir));

  std::string log_lines;
  if (options.log_file_name && !options.log_file_name->empty()) {
    const std::string log_file_path =
        windows_native(windows_path_join(dst_dir, *options.log_file_name));
    check_batch_value(log_file_path, "the log file");
    log_lines = fill_template(kLogLinesTemplate, {{"log_file_path", log_file_path}},
                              "the log lines template");
    kAppLog.info(fmt::format("logging install script output to {}", log_file_path));
  }

  check_batch_value(src_dir, "the directory of the new version");
  check_batch_value(dst_dir, "the install directory");
  check_batch_value(robocopy_options, "the robocopy options");
  const std::string failure_record = windows_native(path_text(
      args.failure_record.empty() ? args.dst_dir / kFailedUpdateRecordName : args.failure_record));
  check_batch_value(failure_record, "the failure record");
  const std::string version = record_version(args);
  const auto now = options.now.value_or(std::chrono::system_clock::now());
  const std::string failed_at = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  std::map<std::string, std::string> values = options.batch_template_extra_kwargs;
  const std::array<std::string, kFixedNames.size()> fixed_values = {
      src_dir,
      dst_dir,
      robocopy_options,
      log_lines,
      std::string(kDeleteSelfLine),
      failure_record,
      version,
      failed_at,
      std::to_string(options.ready_seconds.count())};
  for (std::size_t i = 0; i < kFixedNames.size(); ++i) {
    const std::string name(kFixedNames[i]);
    if (!values.emplace(name, fixed_values[i]).second) {
      throw TemplateError(fmt::format(
          "the extra batch script value \"{}\" repeats a name that the installer fills itself",
          name));
    }
  }
  const std::string script_text =
      fill_template(options.batch_template, values, "the batch script template");
  if (!options.as_admin && system.check_writable) system.check_writable(args.dst_dir);
  kAppLog.debug("writing windows batch script:", script_text);

  const fs::path created = system.write_batch_file(kBatchFilePrefix, kBatchFileSuffix, script_text);
  kAppLog.debug(fmt::format("temporary batch script created: {}", path_text(created)));
  const fs::path script = system.resolve(created);
  kAppLog.debug(fmt::format("starting script in new console: {}", path_text(script)));
  if (options.as_admin) {
    kAppLog.debug("as admin");
    system.run_as_admin(script);
  } else {
    std::uint32_t flags = kCreateNewConsole;
    if (options.process_creation_flags) {
      kAppLog.debug("using custom process creation flags");
      flags = *options.process_creation_flags;
    }
    system.start(script, flags);
  }
  kAppLog.debug("exiting");
  system.end_process();
}

void windows_install(const InstallArgs& args) {
  windows_install(args, windows_install_options(args));
}

}  // namespace app
