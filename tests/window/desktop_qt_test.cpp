// The settings window as a desktop user meets it: a real X server (Xvfb)
// with a real window manager (openbox, or fluxbox, started by
// with_openbox.sh) and
// IPA, Noto CJK and Droid Sans Fallback installed together, at the scale
// factor QT_SCALE_FACTOR gives. Every control lies wholly inside the frame,
// the text is set in the Japanese face fontconfig chooses, the window
// manager is told there is no minimize or maximize, a minimized window is
// found again, and a screenshot is saved in the build folder.
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRawFont>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "settings/frm_main.h"
#include "tests/support/window_pixels_qt.h"
#include "window/display.h"
#include "window/japanese_ui_qt.h"
#include "window/report_box_qt.h"
#include "window/settings_window_qt.h"
#include "window/sign_file_dialog_qt.h"

namespace {

class NoDialog : public tavrin::SignFileDialog {
 public:
  std::optional<QString> ChooseFile(QWidget*,
                                    const tavrin::SignFileRequest&) override {
    return std::nullopt;
  }
};

xcb_connection_t* Connection() {
  return qApp->nativeInterface<QNativeInterface::QX11Application>()
      ->connection();
}

xcb_atom_t Atom(const char* name) {
  xcb_connection_t* c = Connection();
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name),
      nullptr);
  xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_NONE);
  std::free(reply);
  return atom;
}

// The 32-bit items of a window property; empty when it is not set.
std::vector<uint32_t> Property(xcb_window_t window, const char* name) {
  xcb_connection_t* c = Connection();
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      c,
      xcb_get_property(c, 0, window, Atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0,
                       256),
      nullptr);
  std::vector<uint32_t> items;
  if (reply != nullptr && reply->format == 32) {
    const auto* data =
        static_cast<const uint32_t*>(xcb_get_property_value(reply));
    items.assign(data, data + xcb_get_property_value_length(reply) / 4);
  }
  std::free(reply);
  return items;
}

bool HasAtom(const std::vector<uint32_t>& atoms, const char* name) {
  const xcb_atom_t atom = Atom(name);
  for (uint32_t item : atoms) {
    if (item == atom) return true;
  }
  return false;
}

// Where the window's inside is on the screen, in physical pixels.
QRect ClientOnScreen(xcb_window_t window) {
  xcb_connection_t* c = Connection();
  xcb_get_geometry_reply_t* geometry =
      xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
  xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
      c,
      xcb_translate_coordinates(c, window, geometry ? geometry->root : 0, 0, 0),
      nullptr);
  QRect rect;
  if (geometry != nullptr && origin != nullptr) {
    rect =
        QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
  }
  std::free(geometry);
  std::free(origin);
  return rect;
}

void SendToRoot(xcb_window_t window, const char* message,
                std::initializer_list<uint32_t> data) {
  xcb_connection_t* c = Connection();
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = Atom(message);
  int i = 0;
  for (uint32_t item : data) event.data.data32[i++] = item;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_send_event(
      c, 0, screen->root,
      XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
      reinterpret_cast<const char*>(&event));
  xcb_flush(c);
}

// Every name of the face fontconfig chooses ("IPAGothic", "IPAゴシック"): Qt
// shows the one of the locale's language.
QStringList FcMatchFamilies() {
  QProcess match;
  match.start(QStringLiteral("fc-match"),
              {QStringLiteral("sans-serif:lang=ja"), QStringLiteral("family")});
  if (!match.waitForFinished(30000)) return {};
  return QString::fromUtf8(match.readAllStandardOutput())
      .trimmed()
      .split(QLatin1Char(','));
}

// Every name of an installed family ("IPAPGothic", "IPA Pゴシック").
QStringList FamilyNames(const QString& family) {
  if (family.isEmpty()) return {};
  QProcess list;
  list.start(QStringLiteral("fc-list"), {family, QStringLiteral("family")});
  if (!list.waitForFinished(30000)) return {family};
  QStringList names{family};
  for (const QString& line :
       QString::fromUtf8(list.readAllStandardOutput()).split('\n')) {
    if (!line.trimmed().isEmpty()) names += line.trimmed().split(',');
  }
  return names;
}

QString ScaleTag() {
  // A run under another window manager names it.
  const QByteArray tag = qgetenv("TAVRIN_SHOT_TAG");
  if (!tag.isEmpty()) return QString::fromLatin1(tag);
  const QByteArray fonts = qgetenv("FONTCONFIG_FILE");
  if (!fonts.isEmpty()) {
    // only_noto.conf: the Noto-only run.
    const QString face = QFileInfo(QString::fromLocal8Bit(fonts))
                             .completeBaseName()
                             .section('_', 1);
    const QByteArray scale = qgetenv("QT_SCALE_FACTOR");
    return face + QLatin1Char('_') +
           (scale.isEmpty() ? QStringLiteral("1") : QString::fromLatin1(scale));
  }
  const QByteArray dpi = qgetenv("TAVRIN_XFT_DPI");
  if (!dpi.isEmpty()) return QStringLiteral("xft") + QString::fromLatin1(dpi);
  const QByteArray scale = qgetenv("QT_SCALE_FACTOR");
  return scale.isEmpty() ? QStringLiteral("1") : QString::fromLatin1(scale);
}

}  // namespace

class tst_Desktop : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void japaneseFace();
  void everyControlInsideTheFrame();
  void noMinimizeOrMaximize();
  void maximizeRequestChangesNothing();
  void minimizedWindowIsFoundAgain();
  void qtSpeaksJapanese();

 private:
  // A shown window whose frame the window manager has put on.
  bool ShowFramed(tavrin::SettingsWindow& window);
  QTemporaryDir folder_;
  NoDialog dialog_;
};

void tst_Desktop::initTestCase() {
  QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
  // The window manager the test wants is there.
  xcb_screen_t* screen =
      xcb_setup_roots_iterator(xcb_get_setup(Connection())).data;
  QVERIFY2(!Property(screen->root, "_NET_SUPPORTING_WM_CHECK").empty(),
           "no window manager; run under with_openbox.sh");
  // with_openbox.sh has checked that the three font packages are there.
}

bool tst_Desktop::ShowFramed(tavrin::SettingsWindow& window) {
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return false;
  const auto id = static_cast<xcb_window_t>(window.winId());
  // The frame exists once the window manager has said how wide it is.
  return QTest::qWaitFor(
      [id] { return Property(id, "_NET_FRAME_EXTENTS").size() == 4; }, 10000);
}

// Japanese text comes from the face fontconfig chooses for Japanese, in the
// window and in a message box alike, and not from Droid Sans Fallback or a
// Chinese form of Noto CJK, though both are installed.
void tst_Desktop::japaneseFace() {
  const QStringList chosen = FcMatchFamilies();
  QVERIFY(!chosen.isEmpty());
  QVERIFY2(chosen.contains(tavrin::JapaneseFontFamily()),
           qPrintable(tavrin::JapaneseFontFamily()));
  for (const QString& name : chosen) {
    QVERIFY2(!tavrin::IsNonJapaneseCjkFamily(name), qPrintable(name));
  }
  tavrin::frmMain form;
  tavrin::SettingsWindow window(
      form, folder_.filePath(QStringLiteral("a.ini")).toStdString(), &dialog_);
  // Japanese text from that face or its proportional sibling (IPAPGothic
  // for IPAGothic); Latin text from the same, or from the Latin UI face
  // when the Japanese one draws a backslash as a yen sign.
  const QStringList japanese_faces =
      chosen +
      FamilyNames(tavrin::ProportionalSibling(tavrin::JapaneseFontFamily()));
  const QStringList latin_faces =
      japanese_faces + FamilyNames(tavrin::LatinUiFamily());
  for (const char* name : {"chkSign", "chkEach", "btnExit", "Label1"}) {
    const QFont font = window.findChild<QWidget*>(name)->font();
    QVERIFY2(latin_faces.contains(QFontInfo(font).family()),
             qPrintable(QFontInfo(font).family()));
    const QString japanese =
        QRawFont::fromFont(font, QFontDatabase::Japanese).familyName();
    QVERIFY2(japanese_faces.contains(japanese), qPrintable(japanese));
  }
  auto box = tavrin::MakeErrorBox(
      "設定を保存できませんでした: /home/taro/.config/tavrin/sendmail.ini",
      "ファイルが読み取り専用に設定されています。");
  QVERIFY(latin_faces.contains(QFontInfo(box->font()).family()));
  auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
  QVERIFY(label != nullptr);
  QVERIFY(latin_faces.contains(QFontInfo(label->font()).family()));
  QVERIFY(!box->windowIcon().isNull());
  // A box as the user sees it, saved beside the window's screenshots.
  box->show();
  QVERIFY(QTest::qWaitForWindowExposed(box.get()));
  QCoreApplication::processEvents();
  const QString path = QStringLiteral(TAVRIN_BINARY_DIR "/desktop_box_") +
                       ScaleTag() + QStringLiteral(".png");
  QVERIFY(box->grab().save(path));
  std::printf("screenshot: %s\n", qPrintable(path));
  box->hide();
  QVERIFY(latin_faces.contains(QFontInfo(QApplication::font()).family()));
}

// The frame goes around the form's inside: the inside keeps the designed
// size (times the scale factor), every control lies wholly within it, the
// frame lies on the screen, and each caption fits its control.
void tst_Desktop::everyControlInsideTheFrame() {
  tavrin::frmMain form;
  // Descenders in the path: a field too short for its face cuts their tails.
  form.txtSign = "/home/yoshiyuki/jpg/gjpqy 署名.txt";
  form.chkSign = 1;
  form.Label2 = "Tavrin for SMTP mail.example.jp";
  tavrin::SettingsWindow window(
      form, folder_.filePath(QStringLiteral("b.ini")).toStdString(), &dialog_);
  QVERIFY(ShowFramed(window));
  const auto id = static_cast<xcb_window_t>(window.winId());
  const double ratio = window.devicePixelRatioF();
  const QRect client = ClientOnScreen(id);
  const QSize designed = window.ClientSize();
  QCOMPARE(client.size(), QSize(qRound(designed.width() * ratio),
                                qRound(designed.height() * ratio)));
  const std::vector<uint32_t> extents = Property(id, "_NET_FRAME_EXTENTS");
  const QRect frame = client.adjusted(-int(extents[0]), -int(extents[2]),
                                      int(extents[1]), int(extents[3]));
  const QRect screen = window.screen()->geometry();
  const QRect screen_pixels(screen.topLeft() * ratio, screen.size() * ratio);
  QVERIFY2(screen_pixels.contains(frame),
           qPrintable(QStringLiteral("frame %1,%2 %3x%4")
                          .arg(frame.x())
                          .arg(frame.y())
                          .arg(frame.width())
                          .arg(frame.height())));
  for (const char* name :
       {"btnExit", "chkEach", "btnRef", "chkSign", "txtSign", "Frame1",
        "Label1", "Label2", "Label3_0", "Label3_1"}) {
    auto* control = window.findChild<QWidget*>(name);
    QVERIFY2(control != nullptr, name);
    const QRect logical(control->mapTo(&window, QPoint(0, 0)), control->size());
    const QRect physical(
        qFloor(logical.x() * ratio), qFloor(logical.y() * ratio),
        qCeil(logical.width() * ratio), qCeil(logical.height() * ratio));
    QVERIFY2(QRect(QPoint(0, 0), client.size()).contains(physical), name);
    if (auto* box = qobject_cast<QCheckBox*>(control)) {
      QVERIFY2(box->sizeHint().width() <= box->width(), name);
    }
    if (auto* button = qobject_cast<QPushButton*>(control)) {
      QVERIFY2(button->fontMetrics().horizontalAdvance(button->text()) + 8 <=
                   button->width(),
               name);
    }
    if (auto* label = qobject_cast<QLabel*>(control)) {
      QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <=
                   label->width(),
               name);
      QVERIFY2(label->fontMetrics().height() <= label->height() + 2, name);
    }
  }
  // Every text drawn whole, as measured from its ink.
  if (QWidget* focus = QApplication::focusWidget()) focus->clearFocus();
  for (const char* name :
       {"Label2", "Label3_0", "Label3_1", "chkSign", "Label1", "txtSign",
        "btnRef", "chkEach", "btnExit"}) {
    const QString cut = tavrin::test::TextCut(window.findChild<QWidget*>(name));
    QVERIFY2(cut.isEmpty(), qPrintable(cut));
  }
  window.findChild<QWidget*>("chkSign")->setFocus();

  // For a person to look at: the window with its frame, from the screen.
  QCoreApplication::processEvents();
  const QPixmap shot = window.screen()->grabWindow(
      0, qFloor(frame.x() / ratio), qFloor(frame.y() / ratio),
      qCeil(frame.width() / ratio), qCeil(frame.height() / ratio));
  const QString path = QStringLiteral(TAVRIN_BINARY_DIR "/desktop_window_") +
                       ScaleTag() + QStringLiteral(".png");
  QVERIFY(shot.save(path));
  std::printf("screenshot: %s\n", qPrintable(path));
}

// The hints Qt gives from the window flags say close only (Motif functions
// and decorations), the size is fixed, and openbox, reading them, offers
// neither maximize nor resize.
void tst_Desktop::noMinimizeOrMaximize() {
  tavrin::frmMain form;
  tavrin::SettingsWindow window(
      form, folder_.filePath(QStringLiteral("c.ini")).toStdString(), &dialog_);
  QVERIFY(ShowFramed(window));
  const auto id = static_cast<xcb_window_t>(window.winId());
  const std::vector<uint32_t> motif = Property(id, "_MOTIF_WM_HINTS");
  QCOMPARE(motif.size(), std::size_t{5});
  constexpr uint32_t kFunctions = 1, kDecorations = 2;
  constexpr uint32_t kFuncResize = 2, kFuncMove = 4, kFuncMinimize = 8,
                     kFuncMaximize = 16, kFuncClose = 32;
  constexpr uint32_t kDecorAll = 1, kDecorResize = 4, kDecorMinimize = 32,
                     kDecorMaximize = 64;
  QVERIFY(motif[0] & kFunctions);
  QVERIFY(motif[0] & kDecorations);
  // No resize either: window managers that go by these hints (fluxbox)
  // offer maximize for a window that says it can be resized.
  QCOMPARE(motif[1] & (kFuncResize | kFuncMinimize | kFuncMaximize), 0u);
  QVERIFY(motif[1] & kFuncClose);
  QVERIFY(motif[1] & kFuncMove);
  QCOMPARE(
      motif[2] & (kDecorAll | kDecorResize | kDecorMinimize | kDecorMaximize),
      0u);
  const std::vector<uint32_t> size_hints = Property(id, "WM_NORMAL_HINTS");
  QVERIFY(size_hints.size() >= 9);
  QCOMPARE(size_hints[5], size_hints[7]);  // min width == max width
  QCOMPARE(size_hints[6], size_hints[8]);
  const std::vector<uint32_t> allowed = Property(id, "_NET_WM_ALLOWED_ACTIONS");
  QVERIFY(HasAtom(allowed, "_NET_WM_ACTION_CLOSE"));
  QVERIFY(!HasAtom(allowed, "_NET_WM_ACTION_MAXIMIZE_HORZ"));
  QVERIFY(!HasAtom(allowed, "_NET_WM_ACTION_MAXIMIZE_VERT"));
  QVERIFY(!HasAtom(allowed, "_NET_WM_ACTION_RESIZE"));
}

// A pager's, a window menu's or a keyboard shortcut's maximize request,
// sent to the window manager as _NET_WM_STATE, changes nothing.
void tst_Desktop::maximizeRequestChangesNothing() {
  tavrin::frmMain form;
  tavrin::SettingsWindow window(
      form, folder_.filePath(QStringLiteral("e.ini")).toStdString(), &dialog_);
  QVERIFY(ShowFramed(window));
  const auto id = static_cast<xcb_window_t>(window.winId());
  const QRect before = ClientOnScreen(id);
  constexpr uint32_t kAdd = 1;
  SendToRoot(id, "_NET_WM_STATE",
             {kAdd, Atom("_NET_WM_STATE_MAXIMIZED_VERT"),
              Atom("_NET_WM_STATE_MAXIMIZED_HORZ"), 2});
  QTest::qWait(500);
  QCOMPARE(ClientOnScreen(id).size(), before.size());
  QVERIFY(!window.isMaximized());
}

// Openbox offers minimize whatever the hints say. A minimized window keeps
// its taskbar entry, and a taskbar's request to activate it brings it back.
void tst_Desktop::minimizedWindowIsFoundAgain() {
  tavrin::frmMain form;
  tavrin::SettingsWindow window(
      form, folder_.filePath(QStringLiteral("d.ini")).toStdString(), &dialog_);
  QVERIFY(ShowFramed(window));
  const auto id = static_cast<xcb_window_t>(window.winId());
  constexpr uint32_t kIconic = 3, kNormal = 1;
  auto wm_state = [id] {
    std::vector<uint32_t> state = Property(id, "WM_STATE");
    return state.empty() ? 0u : state[0];
  };
  QTRY_COMPARE_WITH_TIMEOUT(wm_state(), kNormal, 10000);
  // What a minimize button or a keyboard shortcut makes the client ask.
  SendToRoot(id, "WM_CHANGE_STATE", {kIconic});
  QTRY_COMPARE_WITH_TIMEOUT(wm_state(), kIconic, 10000);
  const std::vector<uint32_t> states = Property(id, "_NET_WM_STATE");
  QVERIFY(HasAtom(states, "_NET_WM_STATE_HIDDEN"));
  QVERIFY(!HasAtom(states, "_NET_WM_STATE_SKIP_TASKBAR"));
  QVERIFY(!HasAtom(states, "_NET_WM_STATE_SKIP_PAGER"));
  // A taskbar's click: _NET_ACTIVE_WINDOW from a pager (source 2).
  SendToRoot(id, "_NET_ACTIVE_WINDOW", {2, XCB_CURRENT_TIME, 0});
  QTRY_COMPARE_WITH_TIMEOUT(wm_state(), kNormal, 10000);
  QTRY_VERIFY_WITH_TIMEOUT(!window.isMinimized(), 10000);
}

// Under a Japanese locale the program's start loads Qt's own Japanese
// texts: the buttons of boxes and the file dialog speak Japanese.
void tst_Desktop::qtSpeaksJapanese() {
  QCOMPARE(QLocale::system().language(), QLocale::Japanese);
  QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"),
           QStringLiteral("キャンセル"));
  QCOMPARE(QCoreApplication::translate("QFileDialog", "&Open"),
           QStringLiteral("開く(&O)"));
}

// Puts "Xft.dpi: dpi" into the display's resources, as a desktop's scaling
// setting does, before Qt reads them.
bool SetXftDpi(const QByteArray& dpi) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return false;
  }
  const QByteArray resources = "Xft.dpi:\t" + dpi + "\n";
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_void_cookie_t cookie = xcb_change_property_checked(
      c, XCB_PROP_MODE_REPLACE, screen->root, XCB_ATOM_RESOURCE_MANAGER,
      XCB_ATOM_STRING, 8, static_cast<uint32_t>(resources.size()),
      resources.constData());
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  std::free(error);
  xcb_disconnect(c);
  return error == nullptr;
}

int main(int argc, char** argv) {
  // TAVRIN_XFT_DPI: the scaling of a desktop that sets Xft.dpi.
  const QByteArray dpi = qgetenv("TAVRIN_XFT_DPI");
  if (!dpi.isEmpty() && !SetXftDpi(dpi)) {
    std::fputs("cannot set Xft.dpi on the display\n", stderr);
    return 1;
  }
  // The program's own start: the probe chooses xcb, the application gets
  // the Japanese font, the icon and Qt's translations.
  if (!tavrin::EnsureGuiApplication()) {
    std::fputs("no X server answered; run under tests/tools/with_xvfb.sh\n",
               stderr);
    return 1;
  }
  tst_Desktop test;
  return QTest::qExec(&test, argc, argv);
}

#include "desktop_qt_test.moc"
