// The settings window on a real X server (run under tests/tools/with_xvfb.sh):
// the probe picks xcb, the window is drawn, a screenshot is saved in the build
// folder for a person to look at, the Japanese captions get a Japanese font,
// and the window keeps its taskbar entry, so it cannot get lost.
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QProcess>
#include <QRawFont>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings/frm_main.h"
#include "window/display.h"
#include "window/settings_window_qt.h"
#include "window/sign_file_dialog_qt.h"

namespace {

// Families that carry the Japanese glyphs the captions need.
const QRegularExpression kCjkFamily(
    QStringLiteral("IPA|CJK|Takao|VL Gothic|Source Han|Japanese|Gothic|Mincho"),
    QRegularExpression::CaseInsensitiveOption);

class NoDialog : public tavrin::SignFileDialog {
 public:
  std::optional<QString> ChooseFile(QWidget*,
                                    const tavrin::SignFileRequest&) override {
    return std::nullopt;
  }
};

}  // namespace

class tst_Screenshot : public QObject {
  Q_OBJECT

 private slots:
  void probePinnedXcb();
  void japaneseFont();
  void screenshot();
  void keepsItsTaskbarEntry();
};

void tst_Screenshot::probePinnedXcb() {
  QCOMPARE(qgetenv("QT_QPA_PLATFORM"), QByteArray("xcb"));
  QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
}

void tst_Screenshot::japaneseFont() {
  tavrin::frmMain form;
  NoDialog dialog;
  tavrin::SettingsWindow window(form, "/nonexistent/sendmail.ini", &dialog);
  const QFont font = window.findChild<QCheckBox*>("chkSign")->font();
  const QString japanese =
      QRawFont::fromFont(font, QFontDatabase::Japanese).familyName();
  QVERIFY2(kCjkFamily.match(japanese).hasMatch(), qPrintable(japanese));
  const QString primary = QFontInfo(font).family();
  QVERIFY2(kCjkFamily.match(primary).hasMatch(), qPrintable(primary));
  // What fontconfig itself answers for Japanese text.
  const QString fc_match =
      QStandardPaths::findExecutable(QStringLiteral("fc-match"));
  QVERIFY(!fc_match.isEmpty());
  QProcess match;
  match.start(fc_match, {QStringLiteral(":lang=ja"), QStringLiteral("family")});
  QVERIFY(match.waitForFinished(30000));
  const QString family = QString::fromUtf8(match.readAllStandardOutput());
  QVERIFY2(kCjkFamily.match(family).hasMatch(), qPrintable(family));
}

void tst_Screenshot::screenshot() {
  tavrin::frmMain form;
  form.txtSign = "/home/taro/署名 ファイル.txt";
  form.chkSign = 1;
  NoDialog dialog;
  QTemporaryDir folder;
  tavrin::SettingsWindow window(
      form, folder.filePath(QStringLiteral("sendmail.ini")).toStdString(),
      &dialog);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  QCoreApplication::processEvents();
  const double dpi = window.screen()->logicalDotsPerInchX();
  const QPixmap shot = window.screen()->grabWindow(window.winId());
  const QString path = QStringLiteral(TAVRIN_BINARY_DIR "/settings_window.png");
  QVERIFY(shot.save(path));
  std::printf("screenshot: %s (%g dpi)\n", qPrintable(path), dpi);

  // No window manager here, so no frame: the client is the outer size.
  QCOMPARE(shot.size(), QSize(tavrin::TwipsToPixels(3840, dpi),
                              tavrin::TwipsToPixels(2970, dpi)));
  const QImage image = shot.toImage();
  QSet<QRgb> colours;
  int grey = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      colours.insert(image.pixel(x, y));
      grey += image.pixel(x, y) == qRgb(192, 192, 192);
    }
  }
  QVERIFY2(colours.size() >= 8, "the picture is (nearly) blank");
  QVERIFY(grey > image.width() * image.height() / 2);  // the grey form
  // Dark pixels where the caption of chkSign is written.
  const QWidget* sign = window.findChild<QWidget*>("chkSign");
  const QRect caption(sign->mapTo(&window, QPoint(0, 0)), sign->size());
  int ink = 0;
  for (int y = caption.top(); y <= caption.bottom(); ++y) {
    for (int x = caption.left() + caption.width() / 4; x <= caption.right();
         ++x) {
      ink += qGray(image.pixel(x, y)) < 96;
    }
  }
  QVERIFY2(ink > 20, "no caption drawn");
}

// The X11 window carries no state that would keep taskbars and the Alt+Tab
// list from showing it (a window that is minimized or covered must be found
// again there), and Qt's own states (modal) once it is mapped.
void tst_Screenshot::keepsItsTaskbarEntry() {
  tavrin::frmMain form;
  NoDialog dialog;
  tavrin::SettingsWindow window(form, "/nonexistent/sendmail.ini", &dialog);
  window.setWindowModality(Qt::ApplicationModal);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  QVERIFY(x11 != nullptr);
  xcb_connection_t* connection = x11->connection();
  auto atom = [connection](const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)),
                        name),
        nullptr);
    xcb_atom_t value =
        reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return value;
  };
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection,
      xcb_get_property(connection, 0, static_cast<xcb_window_t>(window.winId()),
                       atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 64),
      nullptr);
  QVERIFY(reply != nullptr);
  const auto* atoms =
      static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
  const int count = xcb_get_property_value_length(reply) /
                    static_cast<int>(sizeof(xcb_atom_t));
  const QList<xcb_atom_t> states(atoms, atoms + count);
  std::free(reply);
  QVERIFY(!states.contains(atom("_NET_WM_STATE_SKIP_TASKBAR")));
  QVERIFY(!states.contains(atom("_NET_WM_STATE_SKIP_PAGER")));
  QVERIFY(states.contains(atom("_NET_WM_STATE_MODAL")));
}

int main(int argc, char** argv) {
  // The program's own start: the probe must find the X server and choose
  // xcb before the application is made.
  if (!tavrin::EnsureGuiApplication()) {
    std::fputs("no X server answered; run under tests/tools/with_xvfb.sh\n",
               stderr);
    return 1;
  }
  tst_Screenshot test;
  return QTest::qExec(&test, argc, argv);
}

#include "screenshot_qt_test.moc"
