#include "app/backup/report.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "app/config/config.h"
#include "app/config/deployment.h"
#include "app/config/identity.h"
#include "app/config/settings.h"
#include "log/log.h"
#include "mail/mime.h"
#include "mail/smtp.h"

namespace app {
namespace {

template <typename Json>
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const nlohmann::ordered_json& field(const nlohmann::ordered_json& summary, const char* name) {
  if (!summary.is_object()) throw ReportError("the summary record is not a JSON object");
  const auto it = summary.find(name);
  if (it == summary.end()) {
    throw ReportError(fmt::format("the summary record lacks the field \"{}\"", name));
  }
  return *it;
}

// Whole numbers as decimal integers, floats with a fraction and every other
// kind of value as JSON text.
std::string count_text(const nlohmann::ordered_json& value) {
  if (value.is_number_unsigned()) return fmt::format("{}", value.get<std::uint64_t>());
  if (value.is_number_integer()) return fmt::format("{}", value.get<std::int64_t>());
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isfinite(number) && std::trunc(number) == number) {
      return fmt::format("{:.0f}", number + 0.0);  // + 0.0 turns -0 into 0
    }
  }
  return json_text(value);
}

std::string duration_text(const nlohmann::ordered_json& value) {
  if (value.is_number_unsigned()) return fmt::format("{}", value.get<std::uint64_t>());
  if (value.is_number_integer()) return fmt::format("{}", value.get<std::int64_t>());
  if (value.is_number_float() && std::isfinite(value.get<double>())) {
    return fmt::format("{:.0f}", std::trunc(value.get<double>()) + 0.0);
  }
  throw ReportError("the summary record's field \"total_duration\" is not a number");
}

}  // namespace

std::string report_text(const nlohmann::ordered_json& summary, int return_code) {
  const nlohmann::ordered_json& snapshot = field(summary, "snapshot_id");
  const std::string snapshot_id =
      snapshot.is_string() ? snapshot.get<std::string>() : json_text(snapshot);
  const std::string files_new = count_text(field(summary, "files_new"));
  const std::string files_changed = count_text(field(summary, "files_changed"));
  const std::string dirs_new = count_text(field(summary, "dirs_new"));
  const std::string dirs_changed = count_text(field(summary, "dirs_changed"));
  const std::string duration = duration_text(field(summary, "total_duration"));

  std::string text;
  text += fmt::format("    Software Version: {}\n", APP_VERSION);
  text += fmt::format("    Snapshot ID: {}\n", snapshot_id);
  text += "\n";
  text += fmt::format("    Returncode: {}\n", return_code);
  text += "\n";
  text += fmt::format("    Dateien hinzugefüt: {}\n", files_new);
  text += fmt::format("    Dateien verändert: {}\n", files_changed);
  text += fmt::format("    Neue Verzeichnisse: {}\n", dirs_new);
  text += fmt::format("    Veränderte Verzeichnisse: {}\n", dirs_changed);
  text += fmt::format("    Backupdauer: {} s\n", duration);
  text += "    ";
  return text;
}

std::string report_subject(const nlohmann::json& repo) {
  const auto it = repo.find("REPO_NAME");  // end() for a value that is no object
  if (it == repo.end()) throw ReportError("the repository entry lacks \"REPO_NAME\"");
  return "Backupreport " + as_text(*it);
}

void send_report(const nlohmann::json& repo, const nlohmann::ordered_json& report,
                 int return_code) {
  const std::string text = report_text(report, return_code);
  const std::string subject = report_subject(repo);
  try {
    const ReportMailSettings settings = load_report_mail_settings();
    const std::string message = mail::build_text_message(subject, settings.sender, text);
    mail::send_mail(settings.smtp, settings.sender, settings.destination, message);
  } catch (...) {
    logging::Logger("app").error("Konnte Mail nicht senden",
                                 logging::describe(std::current_exception()));
  }
}

}  // namespace app
