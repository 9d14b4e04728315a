#include "common/report.h"

#include <cstdio>

namespace tavrin {
namespace {

StderrReporter& DefaultReporter() {
  static StderrReporter reporter;
  return reporter;
}

Reporter* current_reporter = nullptr;

std::vector<Outcome>& Outcomes() {
  static std::vector<Outcome> outcomes;
  return outcomes;
}

}  // namespace

void StderrReporter::Report(const std::string& text,
                            const std::string& detail) {
  std::fprintf(stderr, "Tavrin: %s\n", text.c_str());
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
  std::fflush(stderr);
}

Reporter* SetReporter(Reporter* reporter) {
  Reporter* previous = current_reporter;
  current_reporter = reporter;
  return previous;
}

void ReportError(const std::string& text, Outcome outcome,
                 const std::string& detail) {
  Outcomes().push_back(outcome);
  Reporter* reporter = current_reporter ? current_reporter : &DefaultReporter();
  reporter->Report(text, detail);
}

const std::vector<Outcome>& ReportedOutcomes() { return Outcomes(); }

void ResetOutcomes() { Outcomes().clear(); }

}  // namespace tavrin
