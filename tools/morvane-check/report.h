#pragma once

// What morvane-check found, as lines for people: one finding a line, each
// saying where (the file or the repository entry), how grave and what. Values
// of the files are never part of a finding, apart from REPO_NAME, a
// REPO_BACKEND that is not accepted and LOG_LEVEL. Not synchronised.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane_check {

enum class Severity {
  kNote,     // how the program takes a setting
  kWarning,  // probably not meant, but the program works with it
  kError,    // start-up fails, an entry gets no job or cannot back up, a check failed
};

struct Finding {
  std::string where;
  Severity severity;
  std::string text;
};

class Report {
 public:
  Report() = default;
  // `sink` is handed each finding as it is made, for output as the checks go.
  explicit Report(std::function<void(const Finding&)> sink) : sink_(std::move(sink)) {}

  void note(std::string_view where, std::string_view text) { add(where, Severity::kNote, text); }
  void warning(std::string_view where, std::string_view text) {
    add(where, Severity::kWarning, text);
  }
  void error(std::string_view where, std::string_view text) { add(where, Severity::kError, text); }

  [[nodiscard]] const std::vector<Finding>& findings() const { return findings_; }
  [[nodiscard]] bool has_errors() const;

  // "WHERE: TEXT", "WHERE: warning: TEXT", "WHERE: error: TEXT"; without
  // "WHERE: " when `where` is empty.
  [[nodiscard]] static std::string line(const Finding& finding);

 private:
  void add(std::string_view where, Severity severity, std::string_view text) {
    findings_.push_back({std::string(where), severity, std::string(text)});
    if (sink_) sink_(findings_.back());
  }
  std::function<void(const Finding&)> sink_;
  std::vector<Finding> findings_;
};

}  // namespace morvane_check
