#include "app/backup/backup.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "app/backup/report.h"
#include "app/backup/word_split.h"
#include "app/config/config.h"
#include "app/config/settings.h"
#include "log/log.h"
#include "os/text_encoding.h"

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
  EngineLineReader reader;
  bool truncated = false;
  while (lines.next(raw, truncated)) {
    if (truncated) {
      kAppLog.error(fmt::format("Zeile der Engine länger als {} Bytes übersprungen (Repo {})",
                                kMaxEngineLine, repo_name(repo)));
      continue;
    }
    if (convert) {
      try {
        decoded = os::system_text_to_utf8(raw);
      } catch (const std::runtime_error&) {
        decoded = raw;  // left as it is; it fails as JSON below and is shown escaped
      }
    }
    switch (reader.read(convert ? decoded : raw)) {
      case EngineLine::Kind::kEmpty:
        continue;
      case EngineLine::Kind::kNotJson:
        // Text that is no record may be anything the engine prints, its
        // environment included.
        if (print_progress)
          logging::print_line(logging::mask_secrets(reader.console_line(), secrets));
        continue;
      case EngineLine::Kind::kNotObject:
        throw BackupError(
            fmt::format("repository \"{}\": the engine wrote a JSON {} instead of a record",
                        repo_name(repo), reader.decoded().record.type_name()));
      case EngineLine::Kind::kRecord:
        break;
    }
    if (print_progress) logging::print_line(reader.console_line());
    if (reader.summary()) {
      kRootLog.info("Backupprozess beendet: " + reader.record_text());
      if (summaries.size() < kMaxPendingReports) {
        summaries.push_back(std::move(reader.decoded().record));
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

// The engine's error output with each exit_error record replaced by its
// message; other lines (plain text from older engines, "error" records) stay.
std::string engine_error_text(std::string_view output) {
  std::string text;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    std::string shown(line);
    const EngineLine decoded = decode_engine_line(line);
    if (decoded.kind == EngineLine::Kind::kRecord) {
      auto type = decoded.record.find("message_type");
      auto message = decoded.record.find("message");
      if (type != decoded.record.end() && *type == "exit_error" &&
          message != decoded.record.end() && message->is_string()) {
        shown = message->get<std::string>();
      }
    }
    if (!text.empty()) text += '\n';
    text += shown;
  }
  return text;
}

// Text of an engine for the program's standard error, where the engine's own
// messages would have gone: secrets masked, control characters escaped line
// by line, written at once.
void forward_to_stderr(std::string_view text, const std::vector<std::string>& secrets) {
  const std::string masked = logging::mask_secrets(std::string(text), secrets);
  std::string shown;
  std::size_t start = 0;
  while (start < masked.size()) {
    std::size_t end = masked.find('\n', start);
    if (end == std::string::npos) end = masked.size();
    shown += logging::escape_controls(std::string_view(masked).substr(start, end - start));
    shown += '\n';
    start = end + 1;
  }
  logging::print_to_stderr(shown);
}

// The engine's warnings of one backup command, collected on the drain's
// thread and read once the drain has finished.
struct WarningLog {
  std::vector<std::string> first;
  int count = 0;
  void see(const std::string& line) {
    std::optional<std::string> warning = engine_warning(line);
    if (!warning) return;
    if (first.size() < kMaxLoggedWarnings) first.push_back(std::move(*warning));
    ++count;
  }
};

std::uint64_t summary_count(const nlohmann::ordered_json& summary, const char* key) {
  auto it = summary.find(key);
  if (it == summary.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) return static_cast<std::uint64_t>(std::max<std::int64_t>(0, *it));
  const double value = it->get<double>();
  return value > 0 && value < 1.8e19 ? static_cast<std::uint64_t>(value) : 0;
}

void take_summary(BackupResult& result, const nlohmann::ordered_json& summary) {
  result.summary = true;
  auto id = summary.find("snapshot_id");
  result.snapshot_id = id != summary.end() && id->is_string() ? id->get<std::string>() : "";
  result.files_new = summary_count(summary, "files_new");
  result.files_changed = summary_count(summary, "files_changed");
  result.data_added = summary_count(summary, "data_added");
  auto duration = summary.find("total_duration");
  result.total_duration =
      duration != summary.end() && duration->is_number() ? duration->get<double>() : 0;
}

// restic_binary() or, where the platform has no engine, an error that ends the run.
std::string engine_path(Platform platform) {
  auto binary = restic_binary(platform);
  if (!binary) throw BackupError("no backup engine is defined for this platform");
  return *binary;
}

}  // namespace

std::optional<std::string> restic_binary(Platform platform) {
  switch (platform) {
    case Platform::kLinux:
      return "./morvane_linux_64";
    case Platform::kWindows:
      return ".\\morvane_windows_64.exe";
    case Platform::kMac:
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

std::string_view exit_status_reason(int status) {
  switch (status) {
    case 10:
      return "Repository existiert nicht (restic init?)";
    case 11:
      return "Repository ist gesperrt (ein anderer restic-Prozess?)";
    case 12:
      return "Falsches Passwort (RESTIC_PASSWORD?)";
    case 130:
      return "Engine unterbrochen";
    default:
      return {};
  }
}

bool unlock_rules_out_backup(int status) {
  return status == 10 || status == 12;
}

std::string repository_for_log(std::string_view url) {
  std::string shown(url);
  const std::size_t scheme_end = shown.find("://");
  if (scheme_end == std::string::npos) return shown;
  const std::size_t user = scheme_end + 3;
  const std::size_t authority_end = shown.find_first_of("/?#", user);
  const std::size_t at = shown.rfind('@', authority_end);  // the last '@' before the path
  if (at == std::string::npos || at < user) return shown;
  const std::size_t colon = shown.find(':', user);
  if (colon == std::string::npos || colon > at) return shown;
  shown.replace(colon + 1, at - colon - 1, "***");
  return shown;
}

std::optional<std::string> engine_warning(std::string_view line) {
  const EngineLine decoded = decode_engine_line(line);
  if (decoded.kind == EngineLine::Kind::kEmpty) return std::nullopt;
  if (decoded.kind == EngineLine::Kind::kRecord) {
    auto type = decoded.record.find("message_type");
    if (type != decoded.record.end() && *type == "exit_error") return std::nullopt;
    if (type != decoded.record.end() && *type == "error") {
      auto error = decoded.record.find("error");
      if (error != decoded.record.end() && error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) return message->get<std::string>();
      }
    }
  }
  std::string text(line);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

NoSummaryRecord no_summary_record(const nlohmann::json& repo, int status,
                                  std::string_view error_output,
                                  const std::vector<std::string>& secrets) {
  NoSummaryRecord record;
  record.message = fmt::format("Backup von Repo {} ohne Zusammenfassung beendet (Exit-Status {})",
                               repo_name(repo), status);
  if (const std::string_view reason = exit_status_reason(status); !reason.empty()) {
    record.message += fmt::format(": {}", reason);
  }
  auto url = repo.find("REPO_URL");
  if (url != repo.end() && url->is_string()) {
    record.details = "Repository: " + repository_for_log(url->get_ref<const std::string&>()) + "\n";
  }
  record.details += error_output.empty()
                        ? std::string("(keine Fehlerausgabe)")
                        : "Fehlerausgabe der Engine:\n" + engine_error_text(error_output);
  record.details = logging::mask_secrets(std::move(record.details), secrets);
  return record;
}

BackupResult backup(const nlohmann::json& repo, bool print_progress) {
  BackupResult result;
  const std::string name = repo_name(repo);
  logging::print_line("Job: " + name);

  proc::Environment environment = engine_environment(repo, proc::Environment::current());
  std::vector<std::string> unlock = unlock_command(repo);
  const std::vector<std::string> secrets = engine_secrets(repo);

  // The unlock's error output is held back until its exit status says
  // whether the backup can get anywhere: when it cannot, the run ends with
  // one record that quotes it; otherwise it goes to the console as ever and
  // the backup goes ahead, whatever the unlock's status.
  {
    proc::Options options;
    options.argv = std::move(unlock);
    options.env = environment;
    options.err = proc::Stdio::kPipe;
    options.supervised = true;
    proc::Process process = proc::Process::spawn(options);
    std::string unlock_errors;
    {
      proc::TailDrain error_tail(process.err());
      unlock_errors = error_tail.finish();
    }
    const int unlock_status = process.wait();
    if (unlock_rules_out_backup(unlock_status)) {
      const NoSummaryRecord record = no_summary_record(repo, unlock_status, unlock_errors, secrets);
      kAppLog.error(record.message, record.details);
      result.exit_status = unlock_status;
      result.reason = record.message;
      result.details = record.details;
      return result;
    }
    if (!unlock_errors.empty()) forward_to_stderr(unlock_errors, secrets);
  }

  proc::Options options;
  options.argv = backup_command(repo);
  options.env = std::move(environment);
  options.out = proc::Stdio::kPipe;
  options.err = proc::Stdio::kPipe;
  options.supervised = true;
  proc::Process engine = proc::Process::spawn(options);
  WarningLog warnings;
  proc::TailDrain error_tail(engine.err(), 20, 4096,
                             [&warnings](const std::string& line) { warnings.see(line); });
  std::vector<nlohmann::ordered_json> summaries;
  {
    CloseOnExit close_output(engine.out());
    summaries = follow_engine_output(repo, engine, print_progress, secrets);
  }
  std::string tail = error_tail.finish();
  int return_code = engine.wait();
  result.exit_status = return_code;
  if (!summaries.empty()) {
    // Warnings first: the run's records then end with the report's.
    result.warnings = warnings.count;
    for (const std::string& warning : warnings.first) {
      kAppLog.warning(fmt::format("Repo {}: Warnung der Engine: {}", name,
                                  logging::mask_secrets(warning, secrets)));
    }
    if (warnings.count > static_cast<int>(warnings.first.size())) {
      kAppLog.warning(fmt::format("Repo {}: {} weitere Warnungen der Engine", name,
                                  warnings.count - static_cast<int>(warnings.first.size())));
    }
    take_summary(result, summaries.back());
    if (!result.succeeded()) {
      result.reason =
          fmt::format("Backup von Repo {} mit Exit-Status {} beendet", name, return_code);
      if (const std::string_view why = exit_status_reason(return_code); !why.empty()) {
        result.reason += fmt::format(": {}", why);
      }
      result.details = no_summary_record(repo, return_code, tail, secrets).details;
    }
  }
  for (const nlohmann::ordered_json& summary : summaries) send_report(repo, summary, return_code);
  if (summaries.empty()) {
    const NoSummaryRecord record = no_summary_record(repo, return_code, tail, secrets);
    kAppLog.error(record.message, record.details);
    result.reason = record.message;
    result.details = record.details;
  }
  return result;
}

}  // namespace app
