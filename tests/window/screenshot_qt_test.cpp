// The settings window on a real X server (run under tests/tools/with_xvfb.sh):
// the probe picks xcb, the window is drawn, a screenshot is saved in the build
// folder for a person to look at, the Japanese captions get a Japanese font,
// and the window keeps its taskbar entry, so it cannot get lost. Run once in
// each theme (TAVRIN_TEST_THEME: dark for a dark Fusion palette, contrast
// for a high-contrast one; the gtk3 platform theme with Adwaita:dark through
// the environment), every text on the screenshot stands out from what it is
// drawn on by at least 4.5:1.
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
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings/frm_main.h"
#include "tests/support/window_pixels_qt.h"
#include "window/display.h"
#include "window/japanese_ui_qt.h"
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

// The theme the run is in, as it names its screenshot.
QString ThemeTag() {
  const QByteArray theme = qgetenv("TAVRIN_TEST_THEME");
  if (!theme.isEmpty()) return QString::fromLatin1(theme);
  if (qgetenv("QT_QPA_PLATFORMTHEME") == "gtk3") {
    return QStringLiteral("gtk3_") + QString::fromLatin1(qgetenv("GTK_THEME"))
                                         .replace(QLatin1Char(':'), '_');
  }
  return {};
}

// The themes a user may run: the palettes a dark Fusion and a
// high-contrast desktop give Qt applications.
void SetTestTheme() {
  const QByteArray theme = qgetenv("TAVRIN_TEST_THEME");
  if (theme.isEmpty()) return;
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette palette;
  if (theme == "dark") {
    palette = QPalette(QColor(240, 240, 240), QColor(50, 50, 50));
    palette.setColor(QPalette::Base, QColor(36, 36, 36));
    palette.setColor(QPalette::Text, QColor(240, 240, 240));
  } else {
    palette = QPalette(Qt::white, Qt::black);
    palette.setColor(QPalette::Base, Qt::black);
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::ButtonText, Qt::yellow);
    palette.setColor(QPalette::Highlight, Qt::yellow);
  }
  QApplication::setPalette(palette);
}

// Where a control's text is drawn, in the window's coordinates: its box,
// less the check box's indicator and a field's or button's frame.
QRect TextBox(const QWidget* window, const QWidget* control) {
  QRect box(control->mapTo(window, QPoint(0, 0)), control->size());
  if (qobject_cast<const QCheckBox*>(control)) box.setLeft(box.left() + 20);
  if (control->inherits("QLineEdit") || control->inherits("QPushButton")) {
    box.adjust(3, 3, -3, -3);
  }
  return box;
}

}  // namespace

class tst_Screenshot : public QObject {
  Q_OBJECT

 private slots:
  void probePinnedXcb();
  void japaneseFont();
  void screenshot();
  void themeTookHold();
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
  // Latin text comes first from the Japanese face, or from the Latin UI
  // face when the Japanese one draws a backslash as a yen sign.
  const QString primary = QFontInfo(font).family();
  QVERIFY2(kCjkFamily.match(primary).hasMatch() ||
               primary == tavrin::LatinUiFamily(),
           qPrintable(primary + QStringLiteral(" of ") +
                      tavrin::JapaneseUiFamilies().join(QLatin1Char(','))));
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
  const QString tag = ThemeTag();
  const QString path = QStringLiteral(TAVRIN_BINARY_DIR "/settings_window") +
                       (tag.isEmpty() ? QString() : QLatin1Char('_') + tag) +
                       QStringLiteral(".png");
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

  // Every text, measured on the screen: its ink against its background.
  for (const char* name :
       {"Label2", "Label3_0", "Label3_1", "chkSign", "Label1", "txtSign",
        "btnRef", "chkEach", "btnExit"}) {
    const QWidget* control = window.findChild<QWidget*>(name);
    const tavrin::test::DrawnText text =
        tavrin::test::MeasureText(image, TextBox(&window, control));
    QVERIFY2(text.ratio >= 4.5,
             qPrintable(QStringLiteral("%1: %2 on %3, %4:1")
                            .arg(QLatin1String(name), text.ink.name(),
                                 text.background.name())
                            .arg(text.ratio, 0, 'f', 2)));
  }
}

// The theme the run asks for is the application's: a dark one really is
// dark, so the window is measured against it.
void tst_Screenshot::themeTookHold() {
  const QColor window = QApplication::palette().color(QPalette::Window);
  const QByteArray theme = qgetenv("TAVRIN_TEST_THEME");
  const bool dark = theme == "dark" || theme == "contrast" ||
                    qgetenv("GTK_THEME").endsWith(":dark");
  QVERIFY2(dark == (window.lightness() < 128), qPrintable(window.name()));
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
  SetTestTheme();
  tst_Screenshot test;
  return QTest::qExec(&test, argc, argv);
}

#include "screenshot_qt_test.moc"
