#include "app/backup.h"

#include <string_view>

#include <fmt/format.h>

#include "app/config.h"
#include "app/report.h"
#include "app/settings.h"
#include "app/text_encoding.h"
#include "app/word_split.h"
#include "log/log.h"

namespace app {
namespace {

const logging::Logger kAppLog("app");
const logging::Logger kRootLog("root");

// A string value the engine needs from the entry. Names the key, never the value.
const std::string& engine_string(const nlohmann::json& repo, const char* key) {
  auto it = repo.find(key);
  if (it == repo.end()) {
    throw BackupError(
        fmt::format("repository \"{}\": key \"{}\" is missing", repo_name(repo), key));
  }
  if (!it->is_string()) {
    throw BackupError(
        fmt::format("repository \"{}\": key \"{}\" is not a string", repo_name(repo), key));
  }
  return it->get_ref<const std::string&>();
}

bool backend_is(const nlohmann::json& repo, std::string_view backend) {
  auto it = repo.find("REPO_BACKEND");
  return it != repo.end() && it->is_string() && it->get_ref<const std::string&>() == backend;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::string render(const nlohmann::ordered_json& record) {
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string message_type_text(const nlohmann::ordered_json& record) {
  auto it = record.find("message_type");
  if (it == record.end()) return "-";
  if (it->is_string()) return it->get<std::string>();
  return render(*it);
}

bool is_summary(const nlohmann::ordered_json& record) {
  auto it = record.find("message_type");
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == "summary";
}

// Closes the engine's standard output when the run leaves its reading loop,
// also through an error: the engine then sees a broken pipe instead of
// blocking on a full one, and the drain of its error stream can end.
class CloseOnExit {
 public:
  explicit CloseOnExit(proc::Pipe& pipe) : pipe_(pipe) {}
  ~CloseOnExit() { pipe_.close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  proc::Pipe& pipe_;
};

// Follows the backup command's output. Returns whether a summary record came.
bool follow_engine_output(const nlohmann::json& repo, proc::Process& engine, bool print_progress) {
  bool summary_seen = false;
  proc::LineReader lines(engine.out(), kMaxEngineLine);
  const bool convert = !logging::system_uses_utf8();
  std::string raw;
  std::string decoded;
  bool truncated = false;
  while (lines.next(raw, truncated)) {
    if (truncated) {
      kAppLog.error(fmt::format("Zeile der Engine länger als {} Bytes übersprungen (Repo {})",
                                kMaxEngineLine, repo_name(repo)));
      continue;
    }
    if (convert) {
      try {
        decoded = system_text_to_utf8(raw);
      } catch (const std::runtime_error&) {
        decoded = raw;  // left as it is; it fails as JSON below and is shown escaped
      }
    }
    std::string_view line = trim(convert ? decoded : raw);
    if (line.empty()) continue;
    nlohmann::ordered_json record;
    try {
      record = nlohmann::ordered_json::parse(line);
    } catch (const nlohmann::json::parse_error&) {
      if (print_progress) logging::print_line(fmt::format("Kein gültiges JSON: {}", line));
      continue;
    }
    if (!record.is_object()) {
      throw BackupError(
          fmt::format("repository \"{}\": the engine wrote a JSON {} instead of a record",
                      repo_name(repo), record.type_name()));
    }
    if (print_progress) {
      logging::print_line(
          fmt::format("Typ: {} Daten: {}", message_type_text(record), render(record)));
    }
    if (is_summary(record)) {
      kRootLog.info(fmt::format("Backupprozess beendet: {}", render(record)));
      int return_code = engine.wait();
      summary_seen = true;
      send_report(repo, record, return_code);
    }
  }
  return summary_seen;
}

// restic_binary() or, where the platform has no engine, an error that ends the run.
std::string engine_path(Platform platform) {
  auto binary = restic_binary(platform);
  if (!binary) throw BackupError("no backup engine is defined for this platform");
  return *binary;
}

}  // namespace

Platform running_platform() {
  if (ON_LINUX) return Platform::kLinux;
  if (ON_WINDOWS) return Platform::kWindows;
  return Platform::kOther;
}

std::optional<std::string> restic_binary(Platform platform) {
  switch (platform) {
    case Platform::kLinux:
      return "./morvane_linux_64";
    case Platform::kWindows:
      return ".\\morvane_windows_64.exe";
    case Platform::kOther:
      break;
  }
  return std::nullopt;
}

proc::Environment engine_environment(const nlohmann::json& repo, proc::Environment base) {
  base.set("RESTIC_PASSWORD", engine_string(repo, "RESTIC_PASSWORD"));
  base.set("RESTIC_PACK_SIZE", engine_string(repo, "RESTIC_PACK_SIZE"));
  if (backend_is(repo, "S3")) {
    base.set("AWS_ACCESS_KEY_ID", engine_string(repo, "AWS_ACCESS_KEY_ID"));
    base.set("AWS_SECRET_ACCESS_KEY", engine_string(repo, "AWS_SECRET_ACCESS_KEY"));
  }
  if (backend_is(repo, "REST")) {
    base.set("RESTIC_REST_USERNAME", engine_string(repo, "REST_USER"));
    base.set("RESTIC_REST_PASSWORD", engine_string(repo, "REST_PASSWORD"));
  }
  return base;
}

std::vector<std::string> unlock_command(const nlohmann::json& repo, Platform platform) {
  return {engine_path(platform), "-r", engine_string(repo, "REPO_URL"), "unlock"};
}

std::vector<std::string> backup_command(const nlohmann::json& repo, Platform platform) {
  std::string engine = engine_path(platform);
  // On Windows without ".exe": process creation completes it to the same file.
  constexpr std::string_view kExe = ".exe";
  if (platform == Platform::kWindows && engine.ends_with(kExe)) {
    engine.resize(engine.size() - kExe.size());
  }
  std::vector<std::string> argv = {
      engine, "backup", "-r", engine_string(repo, "REPO_URL"), "--compression", "max", "--json"};
  const std::string& files = engine_string(repo, "FILES_TO_BACKUP");
  std::vector<std::string> paths;
  try {
    paths = platform == Platform::kWindows ? split_words_windows(files) : split_words_posix(files);
  } catch (const WordSplitError& e) {
    throw BackupError(fmt::format("repository \"{}\": FILES_TO_BACKUP cannot be split: {}",
                                  repo_name(repo), e.what()));
  }
  argv.insert(argv.end(), paths.begin(), paths.end());
  argv.push_back("--exclude=" + engine_string(repo, "EXCLUDE_FILES"));
  return argv;
}

void backup(const nlohmann::json& repo, bool print_progress) {
  const std::string name = repo_name(repo);
  logging::print_line("Job: " + name);

  proc::Environment environment = engine_environment(repo, proc::Environment::current());
  std::vector<std::string> unlock = unlock_command(repo);

  {
    proc::Options options;
    options.argv = std::move(unlock);
    options.env = environment;
    options.supervised = true;
    proc::Process process = proc::Process::spawn(options);
    (void)process.wait();  // a failed unlock shows on the console; the backup goes ahead
  }

  proc::Options options;
  options.argv = backup_command(repo);
  options.env = std::move(environment);
  options.out = proc::Stdio::kPipe;
  options.err = proc::Stdio::kPipe;
  options.supervised = true;
  proc::Process engine = proc::Process::spawn(options);
  proc::TailDrain error_tail(engine.err());
  bool summary_seen;
  {
    CloseOnExit close_output(engine.out());
    summary_seen = follow_engine_output(repo, engine, print_progress);
  }
  std::string tail = error_tail.finish();
  int return_code = engine.wait();
  if (!summary_seen) {
    std::string details =
        tail.empty() ? "(keine Fehlerausgabe)" : "Fehlerausgabe der Engine:\n" + tail;
    kAppLog.error(fmt::format("Backup von Repo {} ohne Zusammenfassung beendet (Exit-Status {})",
                              name, return_code),
                  details);
  }
}

}  // namespace app
