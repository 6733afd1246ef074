// tuf-conformance-client: Morvane's TUF client workflow (tuf::Updater) behind
// the command line of TUF conformance harnesses:
//
//   tuf-conformance-client --metadata-dir DIR init TRUSTED_ROOT
//   tuf-conformance-client --metadata-url URL --metadata-dir DIR refresh
//   tuf-conformance-client --metadata-url URL --metadata-dir DIR
//       --target-name T [--target-name T ...] --target-dir TDIR
//       --target-base-url URL download
//
// init copies TRUSTED_ROOT into DIR once it parses and is signed by its own
// threshold, without any request. refresh updates the metadata in DIR.
// download refreshes, then fetches each target in turn into TDIR unless a
// verified copy is there already, and stops at the first failure.
//
// Exit status 0 on success and 1 on any failure, usage errors included; the
// reason goes to standard error. TUF_CLIENT_LOW_SPEED_SECONDS, when set to a
// positive number, is how long a transfer may stay below 1024 bytes per
// second before it is abandoned (the fetcher's default otherwise).
// TUF_CLIENT_CA_FILE, when set and not empty, names a PEM file with the
// certificate authorities that HTTPS servers are verified with instead of
// the system's.

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "os/atomic_file.h"
#include "os/console.h"
#include "tuf/fetcher.h"
#include "tuf/local_file.h"
#include "tuf/metadata.h"
#include "tuf/updater.h"

namespace {

namespace fs = std::filesystem;

class CommandLineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::optional<std::string> metadata_url;
  std::optional<fs::path> metadata_dir;
  std::vector<std::string> target_names;
  std::optional<fs::path> target_dir;
  std::optional<std::string> target_base_url;
  std::string command;
  std::vector<std::string> arguments;
};

Options parse_command_line(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) throw CommandLineError(fmt::format("{} needs a value", flag));
    const std::string value = argv[i + 1];
    if (flag == "--metadata-url") {
      options.metadata_url = value;
    } else if (flag == "--metadata-dir") {
      options.metadata_dir = value;
    } else if (flag == "--target-name") {
      options.target_names.push_back(value);
    } else if (flag == "--target-dir") {
      options.target_dir = value;
    } else if (flag == "--target-base-url") {
      options.target_base_url = value;
    } else {
      throw CommandLineError(fmt::format("unknown option {}", flag));
    }
  }
  if (i >= argc) throw CommandLineError("no command (init, refresh or download)");
  options.command = argv[i++];
  options.arguments.assign(argv + i, argv + argc);
  if (!options.metadata_dir) throw CommandLineError("--metadata-dir is required");
  return options;
}

tuf::FetcherOptions fetcher_options() {
  tuf::FetcherOptions options;
  if (const char* text = std::getenv("TUF_CLIENT_LOW_SPEED_SECONDS")) {
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && seconds > 0) options.low_speed_seconds = seconds;
  }
  if (const char* ca_file = std::getenv("TUF_CLIENT_CA_FILE")) options.ca_file = ca_file;
  return options;
}

std::string read_trusted_root(const fs::path& path) {
  const std::uint64_t max_length = tuf::UpdaterConfig{}.root_max_length;
  std::string bytes;
  switch (tuf::read_file_limited(path, max_length, bytes)) {
    case tuf::ReadResult::kOk:
      return bytes;
    case tuf::ReadResult::kMissing:
      throw std::runtime_error(fmt::format("cannot open {}", path.string()));
    case tuf::ReadResult::kTooLong:
      break;
  }
  throw std::runtime_error(fmt::format("{} is longer than {} bytes", path.string(), max_length));
}

void init(const Options& options) {
  if (options.arguments.size() != 1) {
    throw CommandLineError("init takes the path of the trusted root");
  }
  const std::string bytes = read_trusted_root(options.arguments[0]);
  // TUF 1.0 section 5.2: a trusted root is signed by its own threshold.
  const auto root = tuf::Metadata<tuf::Root>::from_bytes(bytes);
  root.verify_delegate("root", root);
  fs::create_directories(*options.metadata_dir);
  os::write_file_atomically(*options.metadata_dir / "root.json", bytes);
}

void require(const std::optional<std::string>& value, std::string_view flag,
             std::string_view command) {
  if (!value) throw CommandLineError(fmt::format("{} needs {}", command, flag));
}

void refresh(const Options& options) {
  require(options.metadata_url, "--metadata-url", "refresh");
  if (!options.arguments.empty()) throw CommandLineError("refresh takes no arguments");
  tuf::Fetcher fetcher(fetcher_options());
  tuf::Updater updater(
      {.metadata_dir = *options.metadata_dir, .metadata_base_url = *options.metadata_url}, fetcher);
  updater.refresh();
}

void download(const Options& options) {
  require(options.metadata_url, "--metadata-url", "download");
  require(options.target_base_url, "--target-base-url", "download");
  if (!options.target_dir) throw CommandLineError("download needs --target-dir");
  if (options.target_names.empty()) throw CommandLineError("download needs --target-name");
  if (!options.arguments.empty()) throw CommandLineError("download takes no arguments");
  tuf::Fetcher fetcher(fetcher_options());
  tuf::Updater updater({.metadata_dir = *options.metadata_dir,
                        .metadata_base_url = *options.metadata_url,
                        .target_dir = *options.target_dir,
                        .target_base_url = *options.target_base_url},
                       fetcher);
  for (const std::string& name : options.target_names) {
    const std::optional<tuf::TargetFile> info = updater.get_targetinfo(name);
    if (!info) throw std::runtime_error(fmt::format("no target \"{}\"", name));
    if (!updater.find_cached_target(*info)) (void)updater.download_target(*info);
  }
}

int run(int argc, char** argv) {
  const Options options = parse_command_line(argc, argv);
  if (options.command == "init") {
    init(options);
  } else if (options.command == "refresh") {
    refresh(options);
  } else if (options.command == "download") {
    download(options);
  } else {
    throw CommandLineError(fmt::format("unknown command \"{}\"", options.command));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A server closing the connection (or a reader of the output going away)
  // must not end the process by a signal.
  os::prepare_standard_streams();
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    try {
      logging::Logger("tuf").error("tuf-conformance-client failed", logging::describe(e));
    } catch (...) {
    }
  } catch (...) {
    try {
      logging::Logger("tuf").error("tuf-conformance-client failed with an unknown error");
    } catch (...) {
    }
  }
  return 1;
}
