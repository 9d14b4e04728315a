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

namespace {

// Texts may carry names from a mail file or a server's reply: control
// characters (an escape sequence, a NUL) are shown as "?" so they can neither
// cut the line short nor drive the terminal.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

void StderrReporter::Report(const std::string& text,
                            const std::string& detail) {
  std::string line = "Tavrin: " + Printable(text) + "\n";
  if (!detail.empty()) line += "  " + Printable(detail) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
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

void RecordOutcome(Outcome outcome) { Outcomes().push_back(outcome); }

void ReportNotice(const std::string& text, const std::string& detail) {
  StderrReporter().Report(text, detail);
}

const std::vector<Outcome>& ReportedOutcomes() { return Outcomes(); }

void ResetOutcomes() { Outcomes().clear(); }

}  // namespace tavrin
