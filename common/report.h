// ReportError, the one way the program tells the user about a problem, and
// the record of what kinds of problem a run reported (for the exit status).
#ifndef TAVRIN_COMMON_REPORT_H_
#define TAVRIN_COMMON_REPORT_H_

#include <string>
#include <vector>

namespace tavrin {

// Shows one text to the user. The real reporter is a modal message box when a
// display can be had and standard error otherwise; tests install one that
// collects the texts.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // text is the program's own message; detail, which may be empty, is what
  // the mail system said about it (a server's reply, a program's error).
  virtual void Report(const std::string& text, const std::string& detail) = 0;
  // A note that changes nothing about the run (such as bytes of a file that
  // could not be decoded). Written to standard error, also when a display is
  // there: a box would hold up a send that goes on anyway.
  virtual void Warn(const std::string& text);
  // What the user must know once the run is over (mail left waiting in the
  // queue), already written to standard error by ReportInformation: the
  // real reporter shows it in an information box too where a display is.
  // Nothing more by default.
  virtual void Inform(const std::string& /*text*/,
                      const std::string& /*detail*/) {}
};

// Writes "Tavrin: " and the text, then a newline, to standard error; a
// detail follows on a line of its own, indented.
class StderrReporter : public Reporter {
 public:
  void Report(const std::string& text, const std::string& detail) override;
};

// Collects every reported text, in order. For tests.
class CollectingReporter : public Reporter {
 public:
  void Report(const std::string& text, const std::string& detail) override {
    texts.push_back(text);
    details.push_back(detail);
  }
  void Warn(const std::string& text) override { warnings.push_back(text); }
  void Inform(const std::string& text, const std::string& detail) override {
    informations.push_back(text);
    information_details.push_back(detail);
  }
  std::vector<std::string> texts;
  std::vector<std::string> details;
  std::vector<std::string> warnings;
  std::vector<std::string> informations, information_details;
};

// Installs the reporter that ReportError uses and returns the previous one.
// nullptr restores the standard error reporter. The caller keeps ownership.
Reporter* SetReporter(Reporter* reporter);

// What a reported problem was, for the exit status of send mode.
enum class Outcome {
  kMailFileUnopenable,   // the mail file cannot be opened
  kFieldError,           // no "SUB:" line or no recipient
  kSignOnFailed,         // sign-on failed; nothing was sent
  kSendTemporary,        // a send failed temporarily (4xx, lost link, timeout)
  kRecipientFailed,      // a name did not resolve or was refused for good
  kSignatureUnopenable,  // the signature file cannot be opened
  kSignOffFailed,        // the sign-off failed
  kSettingsNotSaved,     // settings mode: the settings file was not written
};

// Shows the text through the installed reporter and records the outcome.
void ReportError(const std::string& text, Outcome outcome,
                 const std::string& detail = std::string());

// Passes a note to the installed reporter's Warn. It records no outcome:
// the exit status stays what the run's reports make it.
void ReportWarning(const std::string& text);

// Records an outcome without reporting anything (the run has said what
// happened in its own words).
void RecordOutcome(Outcome outcome);

// Writes "Tavrin: " and the text (and an indented detail line) to standard
// error, never to a message box, and records no outcome. For what the user
// should know but that is no failure of the run: a message stored to be
// sent later, the progress of a flush.
void ReportNotice(const std::string& text,
                  const std::string& detail = std::string());

// Writes "Tavrin: " and the text (and an indented detail line) to standard
// error, as ReportNotice does, then passes them to the installed
// reporter's Inform (an information box where a display is). Records no
// outcome. For what a user who did not start the run from a terminal must
// see: mail that was left waiting. Once per run.
void ReportInformation(const std::string& text,
                       const std::string& detail = std::string());

// Writes detail to standard error as the indented second line of a report
// whose first line another part of the program wrote (the window library's
// "no display" line).
void ReportDetailLine(const std::string& detail);

// The outcomes recorded since the last ResetOutcomes, in report order.
const std::vector<Outcome>& ReportedOutcomes();
void ResetOutcomes();

}  // namespace tavrin

#endif  // TAVRIN_COMMON_REPORT_H_
