// The message box of MessageBoxReporter, built apart from showing it so its
// look can be checked without a person to press OK. Qt only; not for core
// code.
#ifndef TAVRIN_COMMON_REPORT_BOX_QT_H_
#define TAVRIN_COMMON_REPORT_BOX_QT_H_

#include <QFontMetrics>
#include <QMessageBox>
#include <QString>
#include <memory>
#include <string>

namespace tavrin {

// An application-modal critical box titled "Tavrin" with one OK button that
// shows text; detail, when not empty, is its informative text. Needs a
// QApplication. The caller owns the box and shows it (exec).
std::unique_ptr<QMessageBox> MakeErrorBox(const std::string& text,
                                          const std::string& detail);

// text as a box shows it in lines of width pixels of metrics' font: a word
// wider than a line gets break opportunities (U+200B) so it wraps, one
// wider than eight lines keeps its start and end around "…", and a text of
// more than 24 lines keeps its first and last lines around a line "…".
// Other text is returned as it is.
QString FitTextToBox(const QString& text, const QFontMetrics& metrics,
                     int width);

}  // namespace tavrin

#endif  // TAVRIN_COMMON_REPORT_BOX_QT_H_
