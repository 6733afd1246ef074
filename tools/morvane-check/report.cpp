#include "tools/morvane-check/report.h"

#include <algorithm>

namespace morvane_check {

bool Report::has_errors() const {
  return std::any_of(findings_.begin(), findings_.end(),
                     [](const Finding& f) { return f.severity == Severity::kError; });
}

std::string Report::line(const Finding& finding) {
  std::string text = finding.where.empty() ? "" : finding.where + ": ";
  if (finding.severity == Severity::kWarning) text += "warning: ";
  if (finding.severity == Severity::kError) text += "error: ";
  return text + finding.text;
}

}  // namespace morvane_check
