#include "common/report_box_qt.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QString>

#include "common/display.h"
#include "common/report_box.h"

namespace tavrin {
namespace {

// A process that already runs Qt on an invisible platform (a test under
// offscreen) must not wait on a box nobody can press.
bool PlatformIsVisible() {
  const QString name = QGuiApplication::platformName();
  return name != QLatin1String("offscreen") &&
         name != QLatin1String("minimal") &&
         name != QLatin1String("minimalegl");
}

}  // namespace

std::unique_ptr<QMessageBox> MakeErrorBox(const std::string& text,
                                          const std::string& detail) {
  auto box = std::make_unique<QMessageBox>();
  box->setIcon(QMessageBox::Critical);
  box->setWindowTitle(QStringLiteral("Tavrin"));
  // Server replies carry "<address>" and must never be read as markup.
  box->setTextFormat(Qt::PlainText);
  box->setText(QString::fromStdString(text));
  if (!detail.empty()) {
    box->setInformativeText(QString::fromStdString(detail));
    if (auto* label = box->findChild<QLabel*>(
            QStringLiteral("qt_msgbox_informativelabel"))) {
      label->setTextFormat(Qt::PlainText);
    }
  }
  box->setStandardButtons(QMessageBox::Ok);
  box->setDefaultButton(QMessageBox::Ok);
  box->setWindowModality(Qt::ApplicationModal);
  return box;
}

void MessageBoxReporter::Report(const std::string& text,
                                const std::string& detail) {
  if (!EnsureGuiApplication() || !PlatformIsVisible()) {
    fallback_.Report(text, detail);
    return;
  }
  MakeErrorBox(text, detail)->exec();
}

}  // namespace tavrin
