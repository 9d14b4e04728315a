#include "window/report_box_qt.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QString>

#include "common/printable.h"
#include "window/display.h"
#include "window/japanese_ui_qt.h"
#include "window/report_box.h"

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
  // The same Japanese face and icon as the settings window, also when the
  // application was not made by the program's own start (tests).
  box->setWindowIcon(ProgramIcon());
  box->setFont(WithJapaneseFamily(box->font()));
  // Server replies carry "<address>" and must never be read as markup.
  box->setTextFormat(Qt::PlainText);
  // Control characters from a mail file or a server are shown as "?" here
  // as on a terminal.
  box->setText(QString::fromStdString(Printable(text)));
  if (!detail.empty()) {
    box->setInformativeText(QString::fromStdString(Printable(detail)));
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

void MessageBoxReporter::Inform(const std::string& text,
                                const std::string& detail) {
  if (!EnsureGuiApplication() || !PlatformIsVisible()) return;
  std::unique_ptr<QMessageBox> box = MakeErrorBox(text, detail);
  box->setIcon(QMessageBox::Information);
  box->exec();
}

}  // namespace tavrin
