#pragma once

// The report mail of one backup: a short German text about the engine's
// summary record, sent to the deployment's one recipient.
//
// The functions keep no state; concurrent backup runs may call send_report at
// the same time, each call building its own message on its own connection.

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace app {

// A summary record or repository entry that cannot fill the report: a field is
// absent or "total_duration" is not a number. The message names the field.
class ReportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The report text: ten lines, each ended by LF, and four trailing spaces.
//
//       Software Version: <APP_VERSION>
//       Snapshot ID: <snapshot_id>
//   (empty)
//       Returncode: <return_code>
//   (empty)
//       Dateien hinzugefüt: <files_new>
//       Dateien verändert: <files_changed>
//       Neue Verzeichnisse: <dirs_new>
//       Veränderte Verzeichnisse: <dirs_changed>
//       Backupdauer: <total_duration cut toward zero> s
//
// A string "snapshot_id" is written as it is. A count that is a whole number
// (an integer, or a float such as 3.0) is written as a decimal integer; any
// other count value, a string "5" included, is written as its JSON text, so that
// an unexpected record stays visible in the report instead of being guessed at.
// Throws ReportError when a field is absent or "total_duration" is not a finite
// number.
[[nodiscard]] std::string report_text(const nlohmann::ordered_json& summary, int return_code);

// "Backupreport " and the entry's REPO_NAME: a string as it is, any other JSON
// value as its JSON text. Throws ReportError when REPO_NAME is absent.
[[nodiscard]] std::string report_subject(const nlohmann::json& repo);

// Builds the report text and subject (errors propagate: nothing is sent or
// logged), then reads the deployment's mail settings, builds the message and
// sends it. Any failure from reading the settings to closing the connection is
// logged once as ERROR "Konnte Mail nicht senden" under the logger "app", with
// the error's description as details, and the call returns normally.
void send_report(const nlohmann::json& repo, const nlohmann::ordered_json& report, int return_code);

}  // namespace app
