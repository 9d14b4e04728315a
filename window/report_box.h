// The real reporter: a modal critical message box titled "Tavrin" with one OK
// button, or standard error when no display can be had.
#ifndef TAVRIN_COMMON_REPORT_BOX_H_
#define TAVRIN_COMMON_REPORT_BOX_H_

#include "common/report.h"

namespace tavrin {

class MessageBoxReporter : public Reporter {
 public:
  void Report(const std::string& text, const std::string& detail) override;
  // The same box with the information icon; nothing without a visible
  // display (the text is on standard error already).
  void Inform(const std::string& text, const std::string& detail) override;

 private:
  StderrReporter fallback_;
};

}  // namespace tavrin

#endif  // TAVRIN_COMMON_REPORT_BOX_H_
