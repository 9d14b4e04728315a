#include "common/report.h"

#include <signal.h>
#include <time.h>

#include <cstdio>
#include <string_view>

#include "common/printable.h"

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

// Writes text to standard error, in the locale's character set. A reader that
// went away (`tavrin ... 2>&1 | head -0`) must not end the run with SIGPIPE
// before its exit status is set, so SIGPIPE is blocked around the write and a
// SIGPIPE it raised is taken off the pending set again; the write then just
// fails with EPIPE.
void WriteToStderr(std::string_view utf8) {
  // The terminal reads the locale's character set.
  const std::string text = InLocaleCharset(utf8);
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  if (!was_pending) {
    const struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

}  // namespace

// Texts may carry names from a mail file or a server's reply: Printable
// makes control characters "?" so they can neither cut the line short nor
// drive the terminal.
void StderrReporter::Report(const std::string& text,
                            const std::string& detail) {
  std::string line = "Tavrin: " + Printable(text) + "\n";
  if (!detail.empty()) line += "  " + Printable(detail) + "\n";
  WriteToStderr(line);
}

void Reporter::Warn(const std::string& text) {
  WriteToStderr("Tavrin: " + Printable(text) + "\n");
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

void ReportWarning(const std::string& text) {
  Reporter* reporter = current_reporter ? current_reporter : &DefaultReporter();
  reporter->Warn(text);
}

void RecordOutcome(Outcome outcome) { Outcomes().push_back(outcome); }

void ReportNotice(const std::string& text, const std::string& detail) {
  StderrReporter().Report(text, detail);
}

void ReportInformation(const std::string& text, const std::string& detail) {
  StderrReporter().Report(text, detail);
  if (current_reporter) current_reporter->Inform(text, detail);
}

void ReportDetailLine(const std::string& detail) {
  WriteToStderr("  " + Printable(detail) + "\n");
}

const std::vector<Outcome>& ReportedOutcomes() { return Outcomes(); }

void ResetOutcomes() { Outcomes().clear(); }

}  // namespace tavrin
