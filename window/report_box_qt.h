// The message box of MessageBoxReporter, built apart from showing it so its
// look can be checked without a person to press OK. Qt only; not for core
// code.
#ifndef TAVRIN_COMMON_REPORT_BOX_QT_H_
#define TAVRIN_COMMON_REPORT_BOX_QT_H_

#include <QMessageBox>
#include <memory>
#include <string>

namespace tavrin {

// An application-modal critical box titled "Tavrin" with one OK button that
// shows text; detail, when not empty, is its informative text. Needs a
// QApplication. The caller owns the box and shows it (exec).
std::unique_ptr<QMessageBox> MakeErrorBox(const std::string& text,
                                          const std::string& detail);

}  // namespace tavrin

#endif  // TAVRIN_COMMON_REPORT_BOX_QT_H_
