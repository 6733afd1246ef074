#include "app/backup.h"

#include <string_view>

#include <fmt/format.h>

#include "app/config.h"
#include "app/json_limits.h"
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

std::string message_type_text(const nlohmann::ordered_json& record) {
  auto it = record.find("message_type");
  if (it == record.end()) return "-";
  if (it->is_string()) return it->get<std::string>();
  return render_record(*it);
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

// Follows the backup command's output to its end. Each summary record is
// logged as it comes and kept for the report, which needs the engine's exit
// status: the output is read on while the engine finishes, so an engine that
// writes more after its summary never blocks on a full pipe.
std::vector<nlohmann::ordered_json> follow_engine_output(const nlohmann::json& repo,
                                                         proc::Process& engine, bool print_progress,
                                                         const std::vector<std::string>& secrets) {
  std::vector<nlohmann::ordered_json> summaries;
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
    EngineLine line = decode_engine_line(convert ? decoded : raw);
    switch (line.kind) {
      case EngineLine::Kind::kEmpty:
        continue;
      case EngineLine::Kind::kNotJson:
        // Text that is no record may be anything the engine prints, its
        // environment included.
        if (print_progress)
          logging::print_line(logging::mask_secrets(progress_line(line), secrets));
        continue;
      case EngineLine::Kind::kNotObject:
        throw BackupError(
            fmt::format("repository \"{}\": the engine wrote a JSON {} instead of a record",
                        repo_name(repo), line.record.type_name()));
      case EngineLine::Kind::kRecord:
        break;
    }
    if (print_progress) logging::print_line(progress_line(line));
    if (is_summary(line.record)) {
      kRootLog.info(fmt::format("Backupprozess beendet: {}", render_record(line.record)));
      if (summaries.size() < kMaxPendingReports) {
        summaries.push_back(std::move(line.record));
      } else {
        kAppLog.error(fmt::format(
            "Repo {}: mehr als {} Zusammenfassungen in einem Lauf; für diese wird keine Mail "
            "gesendet",
            repo_name(repo), kMaxPendingReports));
      }
    }
  }
  return summaries;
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

EngineLine decode_engine_line(std::string_view raw) {
  EngineLine line;
  const std::string_view text = trim(raw);
  if (text.empty()) return line;
  line.text = std::string(text);
  if (json_nesting_exceeds(text)) {
    line.kind = EngineLine::Kind::kNotJson;
    return line;
  }
  try {
    line.record = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception&) {
    // A syntax error, or a number out of range (out_of_range.406).
    line.kind = EngineLine::Kind::kNotJson;
    line.record = nullptr;
    return line;
  }
  line.kind = line.record.is_object() ? EngineLine::Kind::kRecord : EngineLine::Kind::kNotObject;
  return line;
}

std::string render_record(const nlohmann::ordered_json& record) {
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string progress_line(const EngineLine& line) {
  if (line.kind == EngineLine::Kind::kNotJson) return "Kein gültiges JSON: " + line.text;
  return fmt::format("Typ: {} Daten: {}", message_type_text(line.record),
                     render_record(line.record));
}

bool is_summary(const nlohmann::ordered_json& record) {
  auto it = record.find("message_type");
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == "summary";
}

std::vector<std::string> engine_secrets(const nlohmann::json& repo) {
  std::vector<std::string> secrets;
  if (!repo.is_object()) return secrets;
  for (const char* key : {"RESTIC_PASSWORD", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                          "REST_USER", "REST_PASSWORD"}) {
    auto it = repo.find(key);
    if (it != repo.end() && it->is_string()) secrets.push_back(it->get<std::string>());
  }
  return secrets;
}

void backup(const nlohmann::json& repo, bool print_progress) {
  const std::string name = repo_name(repo);
  logging::print_line("Job: " + name);

  proc::Environment environment = engine_environment(repo, proc::Environment::current());
  std::vector<std::string> unlock = unlock_command(repo);
  const std::vector<std::string> secrets = engine_secrets(repo);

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
  std::vector<nlohmann::ordered_json> summaries;
  {
    CloseOnExit close_output(engine.out());
    summaries = follow_engine_output(repo, engine, print_progress, secrets);
  }
  std::string tail = error_tail.finish();
  int return_code = engine.wait();
  for (const nlohmann::ordered_json& summary : summaries) send_report(repo, summary, return_code);
  if (summaries.empty()) {
    std::string details = tail.empty() ? "(keine Fehlerausgabe)"
                                       : "Fehlerausgabe der Engine:\n" +
                                             logging::mask_secrets(std::move(tail), secrets);
    kAppLog.error(fmt::format("Backup von Repo {} ohne Zusammenfassung beendet (Exit-Status {})",
                              name, return_code),
                  details);
  }
}

}  // namespace app
