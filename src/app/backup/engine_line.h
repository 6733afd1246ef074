#pragma once

// One line of the engine's standard output: what it is, its console line and
// the text a record is shown as.
//
// A record's text is nlohmann's dump() of the decoded record (compact,
// ordered_json, UTF-8 as it is). EngineLineReader gives the same bytes in one
// pass over the line for the records the engine writes by the thousand, and
// takes the decoder's way (decode_engine_line) for everything else.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app {

// What one line of the engine's standard output turned out to be.
struct EngineLine {
  enum class Kind { kEmpty, kNotJson, kNotObject, kRecord };
  Kind kind = Kind::kEmpty;
  std::string text;               // the line, trimmed: what "Kein gültiges JSON: " shows
  nlohmann::ordered_json record;  // the decoded value, for kNotObject and kRecord
};

// Trims and decodes one line (already in UTF-8). A line that is not JSON,
// holds a number out of range (1e400) or nests deeper than kMaxJsonDepth is
// kNotJson. Never throws but for lack of memory.
[[nodiscard]] EngineLine decode_engine_line(std::string_view line);

// A record on one line, with all of its fields and values, as JSON.
[[nodiscard]] std::string render_record(const nlohmann::ordered_json& record);

// The console line of a kRecord ("Typ: <message_type> Daten: <record>", an
// absent message_type shown as "-") or of a kNotJson line ("Kein gültiges
// JSON: <line>").
[[nodiscard]] std::string progress_line(const EngineLine& line);

// True for a record whose "message_type" is the string "summary".
[[nodiscard]] bool is_summary(const nlohmann::ordered_json& record);

// Reads engine lines one after another, keeping its buffers from line to
// line. For a line that is an object of the usual kind (not a summary, no key
// twice in one object, numbers within 64-bit integers and doubles, no byte
// order mark) it checks and renders the line in one pass without building the
// record; any other line goes through decode_engine_line, so kinds, console
// lines and texts are those of decode_engine_line, progress_line and
// render_record for every line.
//
// One reader serves one thread; what it returns by reference is valid until
// its next read().
class EngineLineReader {
 public:
  // Reads one line (in UTF-8) and returns its kind.
  EngineLine::Kind read(std::string_view line);

  // The console line of the last kRecord or kNotJson line (progress_line).
  [[nodiscard]] const std::string& console_line() const { return console_; }

  // The last kRecord's text (render_record).
  [[nodiscard]] const std::string& record_text() const { return rendered_; }

  // True when the last kRecord is a summary (is_summary).
  [[nodiscard]] bool summary() const {
    return !one_pass_ && decoded_.kind == EngineLine::Kind::kRecord && is_summary(decoded_.record);
  }

  // The decoded value of the last line: kind kNotObject, or a kRecord that
  // summary() names. Empty (null) after a line read in one pass.
  [[nodiscard]] EngineLine& decoded() { return decoded_; }

  // True when the last line was read in one pass.
  [[nodiscard]] bool one_pass() const { return one_pass_; }

 private:
  class OnePass;

  std::string console_;
  std::string rendered_;               // the record's text
  std::string type_;                   // message_type as the console line shows it (one pass)
  std::string keys_;                   // decoded keys of the objects open (one pass)
  std::vector<std::size_t> key_ends_;  // where each of those keys ends in keys_
  EngineLine decoded_;
  bool one_pass_ = false;
};

}  // namespace app
