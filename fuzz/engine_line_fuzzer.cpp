// One line of the engine's standard output as a backup run handles it:
// decoding, the console line, and for a summary record the report text.
// decode_engine_line, render_record, progress_line and is_summary throw
// nothing (short of lack of memory); report_text throws ReportError for a
// summary it cannot report. Beyond not crashing, the results are checked
// against what the header promises:
//   - the kind fits the line: empty only when the line is blank, a record
//     only for a JSON object, nesting never deeper than kMaxJsonDepth;
//   - text is the line, trimmed;
//   - a record renders on one line, and that line decodes to the same record;
//   - the console line is exactly "Typ: <type> Daten: <record>" or
//     "Kein gültiges JSON: <text>";
//   - EngineLineReader, which reads most records in one pass, gives the same
//     kind, console line and record text as the decoder;
//   - the report text opens with the version line, holds the return code and
//     ends with ten line feeds and four spaces.

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/backup/backup.h"
#include "app/backup/report.h"
#include "app/config/json_limits.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/json_depth.h"

namespace fuzz {
namespace {

using app::EngineLine;

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string type_text(const nlohmann::ordered_json& record) {
  const auto it = record.find("message_type");
  if (it == record.end()) return "-";
  if (it->is_string()) return it->get<std::string>();
  return app::render_record(*it);
}

void check_report(const nlohmann::ordered_json& summary) {
  for (int return_code : {0, 3, INT_MIN, INT_MAX}) {
    std::string text;
    try {
      text = app::report_text(summary, return_code);
    } catch (const app::ReportError&) {
      return;
    }
    require(text.starts_with("    Software Version: "),
            "the report does not open with the version");
    require(text.ends_with("\n    "), "the report does not end in a line feed and four spaces");
    require(text.find(fmt::format("\n    Returncode: {}\n", return_code)) != std::string::npos,
            "the report lacks the return code");
    // A snapshot_id text is written as it is, line feeds included.
    std::size_t line_feeds = 10;
    const auto snapshot = summary.find("snapshot_id");
    if (snapshot->is_string()) {
      const std::string& id = snapshot->get_ref<const std::string&>();
      line_feeds += static_cast<std::size_t>(std::count(id.begin(), id.end(), '\n'));
    }
    require(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) == line_feeds,
            "the report does not have ten lines");
  }
}

void check_record(const EngineLine& line) {
  const nlohmann::ordered_json& record = line.record;
  require(record.is_object(), "a record that is not an object");
  require(nesting_depth(record) <= app::kMaxJsonDepth, "a record nested too deep was decoded");

  const std::string rendered = app::render_record(record);
  require(rendered.find_first_of("\r\n") == std::string::npos, "a record renders on two lines");
  const EngineLine again = app::decode_engine_line(rendered);
  require(again.kind == EngineLine::Kind::kRecord && again.record == record,
          "a rendered record does not decode to the same record");

  require(app::progress_line(line) == "Typ: " + type_text(record) + " Daten: " + rendered,
          "the console line of a record is not \"Typ: <type> Daten: <record>\"");

  const auto type = record.find("message_type");
  const bool summary = type != record.end() && *type == "summary";
  require(app::is_summary(record) == summary, "is_summary disagrees with message_type");
  if (summary) check_report(record);
}

}  // namespace

// The reader's answers for `data` against those of decode_engine_line.
void check_reader(std::string_view data, const EngineLine& line) {
  static app::EngineLineReader reader;  // buffers kept from input to input, as in a run
  require(reader.read(data) == line.kind, "the reader and the decoder disagree on the kind");
  if (line.kind == EngineLine::Kind::kRecord) {
    require(reader.record_text() == app::render_record(line.record),
            "the reader renders a record otherwise than the decoder");
    require(reader.summary() == app::is_summary(line.record),
            "the reader and the decoder disagree on a summary");
  }
  if (line.kind == EngineLine::Kind::kRecord || line.kind == EngineLine::Kind::kNotJson) {
    require(reader.console_line() == app::progress_line(line),
            "the reader's console line is not the decoder's");
  }
}

void one_input(std::string_view data) {
  const EngineLine line = app::decode_engine_line(data);
  check_reader(data, line);
  const std::string_view text = trimmed(data);
  require(line.text == text, "text is not the line, trimmed");
  switch (line.kind) {
    case EngineLine::Kind::kEmpty:
      require(text.empty(), "a line with text was taken as empty");
      break;
    case EngineLine::Kind::kNotJson:
      require(!text.empty(), "an empty line was taken as not JSON");
      require(app::progress_line(line) == "Kein gültiges JSON: " + std::string(text),
              "the console line of a line that is not JSON is not \"Kein gültiges JSON: <line>\"");
      break;
    case EngineLine::Kind::kNotObject:
      require(!line.record.is_object(), "an object was taken as not a record");
      require(nesting_depth(line.record) <= app::kMaxJsonDepth,
              "a value nested too deep was decoded");
      break;
    case EngineLine::Kind::kRecord:
      check_record(line);
      break;
  }
}

}  // namespace fuzz
