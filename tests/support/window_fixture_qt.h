// The settings window's test fixture: a stand-in for the browse dialog,
// the window's fixtures and a window shown over a fresh settings folder.
// Qt only; for the window tests.
#ifndef TAVRIN_TESTS_SUPPORT_WINDOW_FIXTURE_QT_H_
#define TAVRIN_TESTS_SUPPORT_WINDOW_FIXTURE_QT_H_

#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdint>
#include <optional>
#include <string>

#include "settings/frm_main.h"
#include "settings/settings_window.h"
#include "window/settings_window_qt.h"
#include "window/sign_file_dialog_qt.h"

namespace tavrin::test {

// Stands in for the person at the browse dialog.
class FakeDialog : public tavrin::SignFileDialog {
 public:
  std::optional<QString> ChooseFile(
      QWidget*, const tavrin::SignFileRequest& request) override {
    ++calls;
    last = request;
    return answer;
  }
  std::optional<QString> answer;
  int calls = 0;
  tavrin::SignFileRequest last;
};

inline QString Fixture(const char* name) {
  return QStringLiteral(TAVRIN_SOURCE_DIR "/tests/fixtures/window/") +
         QLatin1String(name);
}

// The display never goes away offscreen, so nothing ends the process.
inline int NoExit(tavrin::SettingsWindowResult) { return 99; }

inline QString ReadText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

inline tavrin::frmMain Form(const std::string& sign, int16_t sign_flag,
                            int16_t each_flag) {
  tavrin::frmMain form;
  form.txtSign = sign;
  form.chkSign = sign_flag;
  form.chkEach = each_flag;
  return form;
}

// A window over a settings path in a fresh folder, shown and active.
struct Shown {
  explicit Shown(const tavrin::frmMain& form)
      : path(folder.filePath(QStringLiteral("sendmail.ini"))),
        window(form, path.toStdString(), &dialog) {
    window.show();
  }
  bool Ready() {
    return QTest::qWaitForWindowExposed(&window) &&
           QTest::qWaitForWindowActive(&window);
  }
  template <typename T>
  T* Find(const char* name) {
    return window.findChild<T*>(QLatin1String(name));
  }
  QTemporaryDir folder;
  QString path;
  FakeDialog dialog;
  tavrin::SettingsWindow window;
};

}  // namespace tavrin::test

#endif  // TAVRIN_TESTS_SUPPORT_WINDOW_FIXTURE_QT_H_
