// The settings window driven through the real Qt widgets (offscreen): its
// controls, keyboard behaviour, the browse dialog and saving on leaving.
#include "window/settings_window_qt.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <QtTest>
#include <optional>
#include <string>

#include "common/report.h"
#include "settings/frm_main.h"
#include "settings/settings_file.h"
#include "settings/settings_window.h"
#include "tests/support/window_fixture_qt.h"
#include "window/sign_file_dialog_qt.h"

namespace {

using tavrin::SettingsWindow;
using tavrin::test::FakeDialog;
using tavrin::test::Fixture;
using tavrin::test::Form;
using tavrin::test::NoExit;
using tavrin::test::ReadText;
using tavrin::test::Shown;

}  // namespace

// Qt Test runs the private slots in the order declared here. A slot with a twin ending in _data
// runs once per row of that twin, with the row's tag as its name, so tags must stay unique. The
// class has no fields: a slot that needs a window builds its own and drops it at the end, so no
// slot leans on another having run before it.
class tst_SettingsWindow : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void twipsToPixels_data();
  void twipsToPixels();
  void controls_data();
  void controls();
  void windowKind();
  void colours();
  void tabOrderAndFocus();
  void defaultButton();
  void storedValues_data();
  void storedValues();
  void enterKey_data();
  void enterKey();
  void leavingSavesOnce_data();
  void leavingSavesOnce();
  void escapeStays();
  void browse_data();
  void browse();
  void typedPathSavedAsTyped();
  void unchangedStillWritesAllKeys_data();
  void unchangedStillWritesAllKeys();
  void runSettingsWindow();
  void fileDialogSetUp();
  void typedNames_data();
  void typedNames();
  void typedNamesInTheRealDialog_data();
  void typedNamesInTheRealDialog();
  void nameFilters_data();
  void nameFilters();
  void iconAndDesktopEntry();
  void storedBytesKeptUnlessChanged_data();
  void storedBytesKeptUnlessChanged();
  void label2NamesTheMailSystem_data();
  void label2NamesTheMailSystem();
  void frameCaptionOnItsBorder();
};

// Qt Test calls this before the test slots and skips them when a check here fails, so a screen at
// another DPI shows as one failure here and not as a row of wrong rectangles and pixels further
// down.
void tst_SettingsWindow::initTestCase() {
  // The pixel rows below are for 96 DPI, the offscreen screen's.
  QCOMPARE(QGuiApplication::primaryScreen()->logicalDotsPerInchX(), 96.0);
  QCOMPARE(QGuiApplication::primaryScreen()->logicalDotsPerInchY(), 96.0);
}

// A twip is 1/1440 inch, so pixels are twips * dpi / 1440: 3840 * 96 / 1440 = 256, and 2970 * 144
// / 1440 = 297. The negative row is needed because Image1 starts above the window's top edge, at
// -8 pixels.
void tst_SettingsWindow::twipsToPixels_data() {
  QTest::addColumn<int>("twips");
  QTest::addColumn<double>("dpi");
  QTest::addColumn<int>("pixels");
  QTest::newRow("96 dpi, 15 a pixel") << 3840 << 96.0 << 256;
  QTest::newRow("96 dpi, negative") << -120 << 96.0 << -8;
  // At 96 DPI a pixel is 15 twips, so half a pixel is 7.5: 8 twips (0.53) must become 1 and 7
  // twips (0.47) must become 0. Plain truncation would fail the first of the two.
  QTest::newRow("96 dpi, rounds up") << 8 << 96.0 << 1;
  QTest::newRow("96 dpi, rounds down") << 7 << 96.0 << 0;
  QTest::newRow("120 dpi") << 1440 << 120.0 << 120;
  QTest::newRow("144 dpi") << 2970 << 144.0 << 297;
  // 7.5 twips a pixel here: 855 / 7.5 = 114. Integer division by a whole number of twips per pixel
  // would miss this.
  QTest::newRow("192 dpi") << 855 << 192.0 << 114;
}

void tst_SettingsWindow::twipsToPixels() {
  QFETCH(int, twips);
  QFETCH(double, dpi);
  QFETCH(int, pixels);
  QCOMPARE(tavrin::TwipsToPixels(twips, dpi), pixels);
}

// The row's tag is also the control's object name, by which controls() finds it, so a renamed
// control needs its row renamed too.
void tst_SettingsWindow::controls_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("parent");
  QTest::addColumn<QString>("caption");
  // Relative to the parent named in the row, not to the window: txtSign at (20, 60) in Frame1,
  // itself at (8, 72), lies at (28, 132) in the window. btnRef is drawn inside Frame1's rectangle
  // but is a child of frmMain, so its position counts from the window.
  QTest::addColumn<QRect>("geometry");  // pixels at 96 DPI
  struct Row {
    const char* name;
    const char* kind;
    const char* parent;
    const char* caption;
    QRect geometry;
  } rows[] = {
      {"Label2", "QLabel", "frmMain", "Tavrin for Outbox", {56, 8, 193, 17}},
      {"Image1", "QLabel", "frmMain", "", {16, -8, 32, 32}},
      {"Line1_0", "QWidget", "frmMain", "", {4, 28, 248, 1}},
      {"Line1_1", "QWidget", "frmMain", "", {5, 29, 248, 1}},
      {"Label3_0",
       "QLabel",
       "frmMain",
       "Tavrin for Linux の開発者",
       {12, 40, 225, 17}},
      {"Label3_1",
       "QLabel",
       "frmMain",
       "https://tavrin.invalid/",
       {12, 56, 225, 17}},
      {"Frame1", "QGroupBox", "frmMain", "署名 ", {8, 72, 241, 89}},
      {"chkSign", "QCheckBox", "Frame1", "署名をつける", {8, 16, 153, 21}},
      {"Label1", "QLabel", "Frame1", "署名ファイル", {8, 40, 73, 17}},
      {"txtSign", "QLineEdit", "Frame1", "", {20, 60, 213, 18}},
      {"btnRef", "QPushButton", "frmMain", "参照", {184, 100, 57, 25}},
      {"chkEach",
       "QCheckBox",
       "frmMain",
       "宛先別に送信する (複数)",
       {16, 168, 165, 21}},
      {"btnExit", "QPushButton", "frmMain", "終了", {184, 168, 57, 25}},
  };
  for (const Row& row : rows) {
    // Captions hold Japanese text in UTF-8 and would be garbled by fromLatin1; class and object
    // names are plain ASCII.
    QTest::newRow(row.name)
        << QString::fromLatin1(row.kind) << QString::fromLatin1(row.parent)
        << QString::fromUtf8(row.caption) << row.geometry;
  }
}

void tst_SettingsWindow::controls() {
  QFETCH(QString, kind);
  QFETCH(QString, parent);
  QFETCH(QString, caption);
  QFETCH(QRect, geometry);
  Shown shown(Form("", 0, 0));
  QVERIFY(shown.Ready());
  QWidget* control = shown.Find<QWidget>(QTest::currentDataTag());
  QVERIFY(control != nullptr);
  // className() gives the exact class, so a subclass with its own Q_OBJECT fails here even though
  // a qobject_cast to the base would succeed.
  QCOMPARE(control->metaObject()->className(), kind);
  QCOMPARE(control->parentWidget()->objectName(), parent);
  QCOMPARE(control->geometry(), geometry);
  // Excuses a control that lies wholly above its parent's top edge. Image1 merely starts above it:
  // its bottom row is -8 + 32 - 1 = 23, so it has to be visible.
  QVERIFY(control->isVisible() || geometry.bottom() < 0);
  // Stays empty for kinds that carry no caption, the two lines and txtSign, which matches their
  // empty caption in the rows. The three casts are to unrelated classes, so one control can pass
  // at most one of them.
  QString shown_text;
  if (auto* label = qobject_cast<QLabel*>(control)) shown_text = label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(control)) {
    shown_text = button->text();
  }
  if (auto* frame = qobject_cast<QGroupBox*>(control)) {
    shown_text = frame->title();
  }
  // An exact comparison: Frame1's title must keep the space after 署名.
  QCOMPARE(shown_text, caption);
}

void tst_SettingsWindow::windowKind() {
  Shown shown(Form("", 0, 0));
  QVERIFY(shown.Ready());
  SettingsWindow& window = shown.window;
  QCOMPARE(window.objectName(), QStringLiteral("frmMain"));
  QCOMPARE(window.windowTitle(), QStringLiteral("Tavrin V1.01"));
  // The form's size is the inside; whatever frame there is goes around it.
  const QSize client(256, 198);
  QCOMPARE(window.size(), client);
  // Equal minimum and maximum sizes are what stop the user from resizing the form.
  QCOMPARE(window.minimumSize(), client);
  QCOMPARE(window.maximumSize(), client);
  QCOMPARE(window.frameGeometry().topLeft(), QPoint(64, 88));
  // Frame margins are added to the client size instead of being assumed, so the check holds both
  // with a platform that draws a frame and with one whose margins are zero.
  QCOMPARE(window.frameGeometry().size(),
           client.grownBy(window.windowHandle()->frameMargins()));
  const Qt::WindowFlags flags = window.windowFlags();
  // A dialog, not a tool window: it keeps its taskbar entry and its place
  // in the Alt+Tab list.
  QCOMPARE(window.windowType(), Qt::Dialog);
  // Without this flag Qt may add its default title bar buttons; with it, the title bar is limited
  // to the hints set by name, which the next four checks pin down.
  QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
  QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
  QVERIFY(flags.testFlag(Qt::WindowTitleHint));
  QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
  QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
  QVERIFY(!window.windowIcon().isNull());
  // QIcon does not enlarge a pixmap to the size asked for, so getting 32 x 32 back shows that the
  // icon really holds an image of at least that size.
  QCOMPARE(window.windowIcon().pixmap(32, 32).size(), QSize(32, 32));
}

void tst_SettingsWindow::colours() {
  Shown shown(Form("", 0, 0));
  QVERIFY(shown.Ready());
  const QColor grey(192, 192, 192);
  const QColor white(255, 255, 255);
  QCOMPARE(shown.window.palette().color(QPalette::Window), grey);
  QVERIFY(shown.window.autoFillBackground());
  QCOMPARE(shown.Find<QLabel>("Label2")->palette().color(QPalette::Window),
           grey);
  QCOMPARE(shown.Find<QLineEdit>("txtSign")->palette().color(QPalette::Base),
           white);
  QWidget* dark = shown.Find<QWidget>("Line1_0");
  QWidget* light = shown.Find<QWidget>("Line1_1");
  // Asks for the colour through backgroundRole(), so the check holds whichever palette role the
  // line paints itself with.
  QCOMPARE(dark->palette().color(dark->backgroundRole()),
           shown.window.palette().color(QPalette::WindowText));
  QCOMPARE(light->palette().color(light->backgroundRole()), white);
  // What reaches the screen: the rule's two rows and the icon's lower half.
  const QImage image = shown.window.grab().toImage();
  // Column 100 lies within both lines, which start at x 4 and 5. Rows 28 and 29 are the dark and
  // the light line and row 30 is the form again, so a line two pixels thick or one row off fails.
  QCOMPARE(QColor(image.pixel(100, 28)),
           dark->palette().color(dark->backgroundRole()));
  QCOMPARE(QColor(image.pixel(100, 29)), white);
  QCOMPARE(QColor(image.pixel(100, 30)), grey);
  const QPixmap icon = shown.Find<QLabel>("Image1")->pixmap();
  QCOMPARE(icon.size(), QSize(32, 32));
  // The label sits at (16, -8), so this window pixel (32, 16) is the icon's own pixel (16, 24).
  // The icon's top eight rows are outside the window and cannot be tested from the grab.
  QVERIFY(QColor(image.pixel(16 + 16, 24 - 8)) != grey);  // the envelope
}

// Starts on chkSign and follows Tab through the five controls back to chkSign. The last step
// proves that the chain closes and that no further control takes part in it.
void tst_SettingsWindow::tabOrderAndFocus() {
  Shown shown(Form("", 0, 0));
  QVERIFY(shown.Ready());
  QCOMPARE(QApplication::focusWidget(), shown.Find<QWidget>("chkSign"));
  const char* order[] = {"btnRef", "txtSign", "chkEach", "btnExit", "chkSign"};
  for (const char* name : order) {
    // The key goes to whatever holds the focus now, not to a fixed control, so one wrong step
    // shows at the first name that differs.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget()->objectName(),
             QString::fromLatin1(name));
  }
  const char* labels[] = {"Frame1",   "Label1",   "Label2",
                          "Label3_0", "Label3_1", "Image1"};
  for (const char* name : labels) {
    // NoFocus rules out a mouse click as well as Tab, which the loop above could not show.
    QCOMPARE(shown.Find<QWidget>(name)->focusPolicy(), Qt::NoFocus);
  }
}

// In a QDialog, Return in a control that does not use the key itself presses the default button.
// That makes btnExit the target of Return in the field and the check boxes, the behaviour
// enterKey() checks.
void tst_SettingsWindow::defaultButton() {
  Shown shown(Form("", 0, 0));
  QVERIFY(shown.Ready());
  QVERIFY(shown.Find<QPushButton>("btnExit")->isDefault());
  QVERIFY(!shown.Find<QPushButton>("btnRef")->isDefault());
}

// A flag counts as on when it is not zero: both 2 and -1 tick the box. A key or a whole file that
// is missing gives an empty path and unticked boxes, not an error.
void tst_SettingsWindow::storedValues_data() {
  QTest::addColumn<QString>("fixture");
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("sign");
  QTest::addColumn<bool>("each");
  QTest::newRow("signature on")
      << Fixture("sign_on.ini")
      << QStringLiteral("/home/taro/My Signatures/署名 1.txt") << true << false;
  QTest::newRow("flags of 2 are on")
      << Fixture("flags_two.ini") << QStringLiteral("/srv/sig.txt") << true
      << true;
  QTest::newRow("nosig and off")
      << Fixture("sign_off.ini") << QString() << false << true;
  QTest::newRow("negative is on, missing keys off")
      << Fixture("negative.ini") << QString() << true << false;
  QTest::newRow("no file") << Fixture("absent.ini") << QString() << false
                           << false;
}

// Takes the same path as a real start: the file is read by LoadSettings, its values go into the
// form, and the window shows the form. The fixture is read and the window is given another path to
// save to, which is why the last check can expect no file there.
void tst_SettingsWindow::storedValues() {
  QFETCH(QString, fixture);
  QFETCH(QString, text);
  QFETCH(bool, sign);
  QFETCH(bool, each);
  tavrin::StoredSettings stored = tavrin::LoadSettings(fixture.toStdString());
  Shown shown(Form(stored.signature, stored.signflag, stored.sendtype));
  QVERIFY(shown.Ready());
  QCOMPARE(shown.Find<QLineEdit>("txtSign")->text(), text);
  QCOMPARE(shown.Find<QCheckBox>("chkSign")->isChecked(), sign);
  QCOMPARE(shown.Find<QCheckBox>("chkEach")->isChecked(), each);
  QVERIFY(!QFile::exists(shown.path));  // showing writes nothing
}

void tst_SettingsWindow::enterKey_data() {
  QTest::addColumn<QString>("focus");
  QTest::addColumn<int>("key");
  QTest::addColumn<int>("modifiers");
  QTest::addColumn<bool>("leaves");
  QTest::newRow("Return on chkSign")
      << "chkSign" << int(Qt::Key_Return) << 0 << true;
  QTest::newRow("Return on txtSign")
      << "txtSign" << int(Qt::Key_Return) << 0 << true;
  QTest::newRow("Return on chkEach")
      << "chkEach" << int(Qt::Key_Return) << 0 << true;
  // The keypad's Enter is a key code of its own and arrives with KeypadModifier, so handling that
  // looks for Key_Return alone, or for no modifiers at all, would miss it.
  QTest::newRow("keypad Enter on txtSign")
      << "txtSign" << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << true;
  QTest::newRow("Return on btnExit")
      << "btnExit" << int(Qt::Key_Return) << 0 << true;
  // The one row where Return must not leave: on a focused browse button it presses that button.
  QTest::newRow("Return on btnRef browses")
      << "btnRef" << int(Qt::Key_Return) << 0 << false;
}

// Each row ends in one of two ways: the window is gone and the file written, or the window is
// still up, nothing is written and the browse dialog was asked for once. The three checks after
// the key press tell these apart.
void tst_SettingsWindow::enterKey() {
  QFETCH(QString, focus);
  QFETCH(int, key);
  QFETCH(int, modifiers);
  QFETCH(bool, leaves);
  Shown shown(Form("/srv/署名 files/sig.txt", 2, 0));
  QVERIFY(shown.Ready());
  QWidget* target = shown.Find<QWidget>(focus.toLatin1().constData());
  target->setFocus(Qt::TabFocusReason);
  QCOMPARE(QApplication::focusWidget(), target);
  QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
  QCOMPARE(shown.window.isVisible(), !leaves);
  QCOMPARE(QFile::exists(shown.path), leaves);
  QCOMPARE(shown.dialog.calls, leaves ? 0 : 1);
  // When the window stays there is no saved file to read, so the rest applies to the leaving rows.
  if (!leaves) return;
  QCOMPARE(shown.window.result(), int(QDialog::Accepted));
  tavrin::StoredSettings saved = tavrin::LoadSettings(shown.path.toStdString());
  QCOMPARE(saved.signature, std::string("/srv/署名 files/sig.txt"));
  // The form began with 2, which means no more than ticked, and it reads back as 1. A value
  // already in the file can fare differently: in unchangedStillWritesAllKeys() a stored -1 is
  // still -1 after saving.
  QCOMPARE(saved.signflag, int16_t{1});
  QCOMPARE(saved.sendtype, int16_t{0});
}

void tst_SettingsWindow::leavingSavesOnce_data() {
  QTest::addColumn<QString>("way");
  QTest::newRow("Exit button") << "exit";
  QTest::newRow("close box") << "close";
  QTest::newRow("window system close") << "system";
}

// Whichever way the window is left, the file is written then; removing it
// and trying every other way out must not bring it back.
void tst_SettingsWindow::leavingSavesOnce() {
  QFETCH(QString, way);
  Shown shown(Form("/a/sig.txt", 0, 1));
  QVERIFY(shown.Ready());
  auto* exit = shown.Find<QPushButton>("btnExit");
  if (way == QLatin1String("exit")) {
    QTest::mouseClick(exit, Qt::LeftButton);
  } else if (way == QLatin1String("close")) {
    // close() returns false when the window refuses the close event, so this also checks that the
    // window agreed to go.
    QVERIFY(shown.window.close());
  } else {
    // The platform window's close, the path of the close box and Alt+F4.
    QVERIFY(shown.window.windowHandle()->close());
  }
  // Checked with no wait in between: when nobody holds the file's lock, the window must be gone by
  // the time the click or close has returned.
  QVERIFY(!shown.window.isVisible());
  QVERIFY(ReadText(shown.path).contains(QLatin1String("sendtype=1")));
  // With the file removed, a second save cannot hide: it would create the file again and fail the
  // last check.
  QVERIFY(QFile::remove(shown.path));
  exit->click();
  shown.window.close();
  shown.window.reject();
  // Runs whatever the three calls above may have queued, so that a late save is caught before the
  // file is looked for.
  QCoreApplication::processEvents();
  QVERIFY(!QFile::exists(shown.path));
}

// QDialog by itself rejects on Escape, which would hide the window. Here Escape must do nothing:
// the window stays and no file is written.
void tst_SettingsWindow::escapeStays() {
  Shown shown(Form("", 0, 0));
  QVERIFY(shown.Ready());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  QVERIFY(shown.window.isVisible());
  QVERIFY(!QFile::exists(shown.path));
}

void tst_SettingsWindow::browse_data() {
  // The optional keeps a cancelled dialog (no value) apart from a chosen path, so no special
  // string has to stand for cancel.
  QTest::addColumn<std::optional<QString>>("answer");
  QTest::addColumn<QString>("text");
  QTest::newRow("chosen path")
      << std::optional<QString>(QStringLiteral("/home/花子/sig files/a.txt"))
      << QStringLiteral("/home/花子/sig files/a.txt");
  QTest::newRow("cancelled")
      << std::optional<QString>() << QStringLiteral("/old/sig.txt");
}

// The fake dialog answers at once with what the row gives it and records the request, so one click
// shows both what the window asks for and what it does with the answer.
void tst_SettingsWindow::browse() {
  QFETCH(std::optional<QString>, answer);
  QFETCH(QString, text);
  Shown shown(Form("/old/sig.txt", 1, 0));
  QVERIFY(shown.Ready());
  shown.dialog.answer = answer;
  QTest::mouseClick(shown.Find<QPushButton>("btnRef"), Qt::LeftButton);
  QCOMPARE(shown.dialog.calls, 1);
  QCOMPARE(shown.dialog.last.title, QStringLiteral("sign file"));
  QCOMPARE(shown.dialog.last.filter,
           QStringLiteral("data file (*.txt)|*.txt|All Files (*.*)|*.*|"));
  QCOMPARE(shown.dialog.last.filter_index, 1);
  QCOMPARE(shown.dialog.last.default_suffix, QStringLiteral("txt"));
  // A chosen path replaces the text; after a cancel the old one must still be there.
  QCOMPARE(shown.Find<QLineEdit>("txtSign")->text(), text);
  QVERIFY(shown.window.isVisible());
  // Browsing changes the field alone. The file is not written until the window is left.
  QVERIFY(!QFile::exists(shown.path));
}

void tst_SettingsWindow::typedPathSavedAsTyped() {
  Shown shown(Form("/old.txt", 0, 0));
  QVERIFY(shown.Ready());
  auto* edit = shown.Find<QLineEdit>("txtSign");
  edit->setFocus(Qt::TabFocusReason);
  // Selects the old path so that the first key typed replaces it; otherwise /old.txt would remain
  // in the text.
  edit->selectAll();
  // keyClicks takes Latin-1 only; the Japanese characters come as key
  // events carrying their text, as an input method delivers them.
  QTest::keyClicks(edit, QStringLiteral("  /home/taro/my sig/"));
  // Both characters fit in one UTF-16 unit, so a QChar carries a whole one. A character outside
  // the Basic Multilingual Plane would be split in two by this loop.
  for (QChar c : QStringLiteral("署名")) {
    QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c),
                        Qt::NoModifier);
  }
  QTest::keyClicks(edit, QStringLiteral(" (1).txt "));
  const QString typed = QStringLiteral("  /home/taro/my sig/署名 (1).txt ");
  // Checked before Return, so that a fault in the typing is not taken for a fault in saving.
  QCOMPARE(edit->text(), typed);
  QTest::keyClick(edit, Qt::Key_Return);
  // What a later run reads back is the text as typed, edge spaces included.
  QCOMPARE(QString::fromStdString(
               tavrin::LoadSettings(shown.path.toStdString()).signature),
           typed);
}

// The lines are looked for one by one as whole lines, so their order and any further lines are not
// checked here. The second row shows that saving keeps a foreign section and key as they were.
void tst_SettingsWindow::unchangedStillWritesAllKeys_data() {
  QTest::addColumn<QString>("fixture");
  QTest::addColumn<QStringList>("lines");
  QTest::newRow("no file before")
      << QString()
      << QStringList{"[Setup]", "signature=", "signflag=0", "sendtype=0"};
  QTest::newRow("file with other sections")
      << Fixture("negative.ini")
      // The stored -1 is on, as the box still is: its bytes stay.
      << QStringList{"[Other]",    "keep=this",   "[Setup]",
                     "signature=", "signflag=-1", "sendtype=0"};
}

// Builds the window by hand instead of through Shown, because the settings file has to be in
// place, and loaded into the form, before the window is made.
void tst_SettingsWindow::unchangedStillWritesAllKeys() {
  QFETCH(QString, fixture);
  QFETCH(QStringList, lines);
  tavrin::frmMain form;
  QTemporaryDir folder;
  const QString path = folder.filePath(QStringLiteral("sendmail.ini"));
  if (!fixture.isEmpty()) {
    QVERIFY(QFile::copy(fixture, path));
    // QFile::copy also copies the permissions, so a fixture from a read-only source tree would
    // give a file the window cannot save to.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    tavrin::StoredSettings stored = tavrin::LoadSettings(path.toStdString());
    form = Form(stored.signature, stored.signflag, stored.sendtype);
  }
  // Declared before the window, which is given a pointer to it, so that it is destroyed after the
  // window.
  FakeDialog dialog;
  SettingsWindow window(form, path.toStdString(), &dialog);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  QTest::mouseClick(window.findChild<QPushButton*>("btnExit"), Qt::LeftButton);
  const QStringList written =
      ReadText(path).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  for (const QString& line : lines) {
    QVERIFY2(written.contains(line), qPrintable(line));
  }
}

// The whole settings mode in this process: the window opens over the
// existing application, Exit ends the loop, the values reach the form.
void tst_SettingsWindow::runSettingsWindow() {
  QTemporaryDir folder;
  const std::string path =
      folder.filePath(QStringLiteral("sendmail.ini")).toStdString();
  tavrin::frmMain form = Form("/x/sig.txt", 0, 0);
  QString seen_title;
  // Must be set before RunSettingsWindow, which does not return until the window is left. The
  // timer fires in the event loop that call runs, finds the window by its object name and presses
  // Exit; with no window up at that moment, nothing would end the loop.
  QTimer::singleShot(0, [&seen_title] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top->objectName() != QLatin1String("frmMain")) continue;
      seen_title = top->windowTitle();
      top->findChild<QCheckBox*>("chkEach")->setChecked(true);
      top->findChild<QPushButton*>("btnExit")->click();
    }
  });
  QVERIFY(tavrin::RunSettingsWindow(form, path, NoExit) ==
          tavrin::SettingsWindowResult::kClosed);
  QCOMPARE(seen_title, QStringLiteral("Tavrin V1.01"));
  // The form is the caller's own object and went in with 0, so the tick made in the timer has
  // travelled back through it as well as into the file.
  QCOMPARE(form.chkEach, int16_t{1});
  tavrin::StoredSettings saved = tavrin::LoadSettings(path);
  QCOMPARE(saved.signature, std::string("/x/sig.txt"));
  QCOMPARE(saved.sendtype, int16_t{1});
}

void tst_SettingsWindow::fileDialogSetUp() {
  tavrin::SignFileOpenDialog dialog;
  tavrin::ConfigureFileDialog(dialog, tavrin::SignatureFileRequest());
  // A native dialog would not use Qt's own widgets, and typedNamesInTheRealDialog() needs the file
  // name field among them.
  QVERIFY(dialog.testOption(QFileDialog::DontUseNativeDialog));
  QCOMPARE(dialog.windowTitle(), QStringLiteral("sign file"));
  QCOMPARE(dialog.acceptMode(), QFileDialog::AcceptOpen);
  QCOMPARE(dialog.fileMode(), QFileDialog::ExistingFile);
  const QStringList filters{QStringLiteral("data file (*.txt)"),
                            QStringLiteral("All Files (*)")};
  // "*.*" has become "*": read as a plain wildcard, the first would hide files with no dot in
  // their names.
  QCOMPARE(dialog.nameFilters(), filters);
  QCOMPARE(dialog.selectedNameFilter(), filters.front());
  // The dialog's own suffix rule would add ".txt" to existing names and
  // folders; the suffix is applied by ResolveTypedName instead.
  QCOMPARE(dialog.DefaultSuffix(), QStringLiteral("txt"));
  // Two functions that differ in one capital: DefaultSuffix() belongs to SignFileOpenDialog and
  // holds txt, while defaultSuffix() is Qt's and has to stay empty.
  QCOMPARE(dialog.defaultSuffix(), QString());
}

// A folder with the names the cases type: plain (no suffix), note.txt,
// both.txt beside both, a folder sub, and sub2.txt beside the folder sub2.
struct TypingFolder {
  TypingFolder() {
    for (const char* name : {"plain", "note.txt", "both", "both.txt",
                             "sub2.txt", "a.b", "sub/inner.txt"}) {
      // Makes the parent folder first, because opening a file does not create it: this is how sub
      // comes to exist for sub/inner.txt. For the other names the parent is the temporary folder
      // itself and nothing changes.
      QDir().mkpath(QFileInfo(dir.filePath(QLatin1String(name))).path());
      QFile file(dir.filePath(QLatin1String(name)));
      file.open(QIODevice::WriteOnly);
    }
    QDir().mkpath(dir.filePath(QStringLiteral("sub2")));
  }
  QString Path(const QString& name) const {
    // Cleaned so that it can be compared as text: for a folder /tmp/x, the name ".." gives /tmp
    // and not /tmp/x/.. .
    return QDir::cleanPath(dir.filePath(name));
  }
  QTemporaryDir dir;
};

// The rows fix an order of choice: a folder or file with the name as typed comes first, and the
// suffixed name counts when neither is there. So "both" opens both and not both.txt, while "note"
// opens note.txt.
void tst_SettingsWindow::typedNames_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<int>("action");
  QTest::addColumn<QString>("opened");  // relative to the folder
  using Action = tavrin::TypedName::Action;
  QTest::newRow("existing name without a dot")
      << "plain" << int(Action::kOpenFile) << "plain";
  QTest::newRow("existing name with its suffix")
      << "note.txt" << int(Action::kOpenFile) << "note.txt";
  QTest::newRow("suffix added when the name is not there")
      << "note" << int(Action::kOpenFile) << "note.txt";
  QTest::newRow("the name as typed wins over the suffixed one")
      << "both" << int(Action::kOpenFile) << "both";
  QTest::newRow("a folder opens") << "sub" << int(Action::kOpenFolder) << "sub";
  QTest::newRow("a folder wins over the suffixed file")
      << "sub2" << int(Action::kOpenFolder) << "sub2";
  QTest::newRow("a path into a folder")
      << "sub/inner" << int(Action::kOpenFile) << "sub/inner.txt";
  // The folder holds a.b but neither a nor a.txt, so nothing matches. A name that is not found
  // comes back as typed, without the suffix.
  QTest::newRow("a dotted name gets no suffix")
      << "a" << int(Action::kNotFound) << "a";
  QTest::newRow("missing") << "nothing" << int(Action::kNotFound) << "nothing";
  QTest::newRow("parent folder") << ".." << int(Action::kOpenFolder) << "..";
}

// Resolves each row twice: as a name relative to the folder, then as a full path with "/" as the
// base. Both must give the same action and path, which shows that the base is not put in front of
// an absolute name.
void tst_SettingsWindow::typedNames() {
  QFETCH(QString, typed);
  QFETCH(int, action);
  QFETCH(QString, opened);
  TypingFolder folder;
  const tavrin::TypedName name =
      tavrin::ResolveTypedName(folder.dir.path(), typed, QStringLiteral("txt"));
  QCOMPARE(int(name.action), action);
  QCOMPARE(name.path, folder.Path(opened));
  // An absolute name is taken as it is.
  const tavrin::TypedName absolute = tavrin::ResolveTypedName(
      QStringLiteral("/"), folder.Path(typed), QStringLiteral("txt"));
  QCOMPARE(int(absolute.action), action);
  QCOMPARE(absolute.path, folder.Path(opened));
}

void tst_SettingsWindow::typedNamesInTheRealDialog_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("chosen");  // empty: the dialog stays open
  QTest::addColumn<QString>("folder");  // the folder shown afterwards
  QTest::newRow("existing name") << "plain"
                                 << "plain"
                                 << ".";
  QTest::newRow("suffix added") << "note"
                                << "note.txt"
                                << ".";
  QTest::newRow("folder entered") << "sub"
                                  << ""
                                  << "sub";
  QTest::newRow("missing, told") << "nothing"
                                 << ""
                                 << ".";
}

// The dialog itself, typed into and Enter pressed: the file it accepts, or
// the folder it shows when it stays open. A missing name brings Qt's own
// "not found" box, which is closed here.
void tst_SettingsWindow::typedNamesInTheRealDialog() {
  QFETCH(QString, typed);
  QFETCH(QString, chosen);
  QFETCH(QString, folder);
  TypingFolder files;
  tavrin::SignFileOpenDialog dialog;
  tavrin::ConfigureFileDialog(dialog, tavrin::SignatureFileRequest());
  // The dialog starts on the *.txt filter, which does not cover the file plain; with this one the
  // rows depend on the typed name alone.
  dialog.selectNameFilter(QStringLiteral("All Files (*)"));
  dialog.setDirectory(files.dir.path());
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  // fileNameEdit is the object name Qt itself gives the name field of its non-native dialog, so
  // the next check guards against a Qt that names it otherwise.
  auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  QVERIFY(edit != nullptr);
  edit->setText(typed);
  QString told;
  // Fires in the first event loop that runs: the box's own, when there is
  // one.
  QTimer::singleShot(0, [&told] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(top)) {
        // The text is copied before accept(), since the box may not outlive the call that showed
        // it.
        told = box->text();
        box->accept();
      }
    }
  });
  QTest::keyClick(edit, Qt::Key_Return);
  // For rows that bring no box, this gives the timer above its turn, so that it does not fire
  // later with told already out of scope.
  QCoreApplication::processEvents();
  // The dialog is accepted exactly when the row names a chosen file. Entering a folder and missing
  // a name both leave it open, and the folder it then shows tells those two apart.
  QCOMPARE(dialog.result() == QDialog::Accepted, !chosen.isEmpty());
  if (!chosen.isEmpty()) {
    QCOMPARE(dialog.selectedFiles(), QStringList{files.Path(chosen)});
  } else {
    QVERIFY(dialog.isVisible());
    QCOMPARE(QDir::cleanPath(dialog.directory().absolutePath()),
             files.Path(folder));
  }
  // A box must appear for the missing name and for no other row; its text starts with the name as
  // typed on a line of its own.
  QCOMPARE(told.isEmpty(), typed != QLatin1String("nothing"));
  if (!told.isEmpty())
    QVERIFY2(told.startsWith(typed + "\n"), qPrintable(told));
}

// The filter is a list of pairs, description|patterns, split by bars. Patterns parted by ";" come
// out parted by spaces in brackets, and a description that already ends in its pattern does not
// get it twice: "data file (*.txt)|*.txt" gives "data file (*.txt)".
void tst_SettingsWindow::nameFilters_data() {
  QTest::addColumn<QString>("filter");
  QTest::addColumn<QStringList>("expected");
  QTest::newRow("the window's filter")
      << "data file (*.txt)|*.txt|All Files (*.*)|*.*|"
      << QStringList{"data file (*.txt)", "All Files (*)"};
  QTest::newRow("no trailing bar")
      << "Text|*.txt" << QStringList{"Text (*.txt)"};
  QTest::newRow("several patterns")
      << "Texts|*.txt;*.sig|" << QStringList{"Texts (*.txt *.sig)"};
  // "Other" has no pattern after it, so the pair is incomplete and is left out instead of becoming
  // a filter that matches nothing.
  QTest::newRow("odd last field dropped")
      << "Text|*.txt|Other|" << QStringList{"Text (*.txt)"};
  QTest::newRow("empty") << "" << QStringList{};
  QTest::newRow("only bars") << "||" << QStringList{};
}

void tst_SettingsWindow::nameFilters() {
  QFETCH(QString, filter);
  QFETCH(QStringList, expected);
  QCOMPARE(tavrin::QtNameFilters(filter), expected);
}

// The installed icon is the one the window shows: 32 x 32 in the 16 VGA
// colours (and transparency); the desktop entry starts the settings window.
void tst_SettingsWindow::iconAndDesktopEntry() {
  const QImage installed(QStringLiteral(TAVRIN_SOURCE_DIR "/data/tavrin.png"));
  QCOMPARE(installed.size(), QSize(32, 32));
  const QList<QRgb> vga = {
      qRgb(0, 0, 0),      qRgb(128, 0, 0),     qRgb(0, 128, 0),
      qRgb(128, 128, 0),  qRgb(0, 0, 128),     qRgb(128, 0, 128),
      qRgb(0, 128, 128),  qRgb(192, 192, 192), qRgb(128, 128, 128),
      qRgb(255, 0, 0),    qRgb(0, 255, 0),     qRgb(255, 255, 0),
      qRgb(0, 0, 255),    qRgb(255, 0, 255),   qRgb(0, 255, 255),
      qRgb(255, 255, 255)};
  // One fixed format, 8 bits a channel with alpha not multiplied in, so the test reads colours the
  // same way whether the PNG is stored with a palette or not.
  const QImage pixels = installed.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const QRgb pixel = pixels.pixel(x, y);
      // A pixel is either fully clear, its colour then ignored, or fully opaque and one of the 16.
      // Partly clear pixels, as smoothing at the edges would leave, fail. qRgb() sets alpha to
      // 255, so an opaque pixel compares equal to its entry in the list.
      QVERIFY2(qAlpha(pixel) == 0 ||
                   (qAlpha(pixel) == 255 && vga.contains(pixel | 0xff000000u)),
               qPrintable(QStringLiteral("pixel %1,%2").arg(x).arg(y)));
    }
  }
  QFile resource(QStringLiteral(":/tavrin/tavrin.png"));
  QFile file(QStringLiteral(TAVRIN_SOURCE_DIR "/data/tavrin.png"));
  QVERIFY(resource.open(QIODevice::ReadOnly) && file.open(QIODevice::ReadOnly));
  // Compares the bytes of the files, not the pictures, so the resource built into the program
  // cannot drift from the icon that is installed.
  QCOMPARE(resource.readAll(), file.readAll());

  const QStringList entry =
      ReadText(QStringLiteral(TAVRIN_SOURCE_DIR "/data/tavrin.desktop"))
          .split(QLatin1Char('\n'));
  const char* lines[] = {"[Desktop Entry]",
                         "Type=Application",
                         "Name=Tavrin",
                         "Exec=tavrin",
                         "Icon=tavrin",
                         "Terminal=false",
                         "Categories=Network;Email;"};
  for (const char* line : lines) {
    QVERIFY2(entry.contains(QLatin1String(line)), line);
  }
  // Translations may change, so it is enough that each key has some value. The key is escaped
  // because "[ja]" in a pattern would otherwise mean one letter, j or a.
  for (const char* key : {"Name[ja]=", "Comment[ja]="}) {
    QVERIFY2(entry.indexOf(QRegularExpression(
                 QLatin1String("^") +
                 QRegularExpression::escape(QLatin1String(key)) +
                 QLatin1String(".+"))) >= 0,
             key);
  }
}

void tst_SettingsWindow::storedBytesKeptUnlessChanged_data() {
  QTest::addColumn<QByteArray>("stored");
  QTest::addColumn<QString>("shown");
  QTest::addColumn<QString>("typed");  // empty: left as shown
  QTest::addColumn<QByteArray>("saved");
  // "/home/u/署名.txt" in Shift_JIS; 署 is 8F 90, 名 is 96 BC.
  const QByteArray sjis("/home/u/\x8f\x90\x96\xbc.txt");
  QTest::newRow("Shift_JIS shown decoded, kept as bytes")
      << sjis << QStringLiteral("/home/u/署名.txt") << QString() << sjis;
  // One changed character is enough to store the whole path in UTF-8; the file never gets a mix of
  // Shift_JIS and UTF-8 in one value.
  QTest::newRow("Shift_JIS changed: UTF-8")
      << sjis << QStringLiteral("/home/u/署名.txt")
      << QStringLiteral("/home/u/署名2.txt")
      << QStringLiteral("/home/u/署名2.txt").toUtf8();
  QTest::newRow("UTF-8 kept")
      << QStringLiteral("/u/署名.txt").toUtf8() << QStringLiteral("/u/署名.txt")
      << QString() << QStringLiteral("/u/署名.txt").toUtf8();
}

// The path stored in another character set still names its file after the
// window is left without touching it; a typed one is stored in UTF-8.
void tst_SettingsWindow::storedBytesKeptUnlessChanged() {
  QFETCH(QByteArray, stored);
  QFETCH(QString, shown);
  QFETCH(QString, typed);
  QFETCH(QByteArray, saved);
  Shown window(Form(stored.toStdString(), 1, 0));
  QVERIFY(window.Ready());
  auto* edit = window.Find<QLineEdit>("txtSign");
  QCOMPARE(edit->text(), shown);
  // For rows with nothing typed the field is left alone, since what is tested there is that
  // showing and leaving do not re-encode the path.
  if (!typed.isEmpty()) edit->setText(typed);
  QTest::mouseClick(window.Find<QPushButton>("btnExit"), Qt::LeftButton);
  QFile file(window.path);
  QVERIFY(file.open(QIODevice::ReadOnly));
  // Compares raw bytes, because decoding the file to text first could hide which character set was
  // written. It is the whole file, so the order of the keys counts too.
  QCOMPARE(file.readAll(),
           "[Setup]\nsignature=" + saved + "\nsignflag=1\nsendtype=0\n");
}

void tst_SettingsWindow::label2NamesTheMailSystem_data() {
  QTest::addColumn<QString>("caption");
  QTest::addColumn<bool>("cut");
  QTest::newRow("sendmail") << "Tavrin for sendmail (msmtp)" << false;
  QTest::newRow("SMTP") << "Tavrin for SMTP mail.example.jp" << false;
  QTest::newRow("long host")
      << "Tavrin for SMTP submission.mail.a-very-long-provider-name.example.jp"
      << true;
}

// The caption start-up gives is shown; one too long for the label is cut to
// fit it, with the whole of it as the tooltip.
void tst_SettingsWindow::label2NamesTheMailSystem() {
  QFETCH(QString, caption);
  QFETCH(bool, cut);
  tavrin::frmMain form;
  // Set on the form before the window is built from it, as start-up does.
  form.Label2 = caption.toStdString();
  Shown shown(form);
  QVERIFY(shown.Ready());
  auto* label = shown.Find<QLabel>("Label2");
  // The label differs from the caption exactly in the row marked as cut. The width check below
  // then proves that what is shown fits, and the tooltip is set just for the cut caption.
  QCOMPARE(label->text() != caption, cut);
  QVERIFY(QFontMetrics(label->font()).horizontalAdvance(label->text()) <=
          label->width());
  QCOMPARE(label->toolTip(), cut ? caption : QString());
}

// Frame1's top edge runs through its caption, as on the form: the etched
// line lies at half the caption's height, right of the caption, and above
// chkSign.
void tst_SettingsWindow::frameCaptionOnItsBorder() {
  Shown shown(Form("", 0, 0));
  QVERIFY(shown.Ready());
  auto* frame = shown.Find<QGroupBox>("Frame1");
  const QImage image = frame->grab().toImage();
  const QFontMetrics metrics(frame->font());
  // Rows are counted from the top of the frame's own grab. With a caption 17 pixels high the grey
  // row would be 17 / 2 = 8 and the white one 9.
  const int line = metrics.height() / 2;
  const int caption_end = 8 + metrics.horizontalAdvance(frame->title());
  // Starts two pixels after the caption and stops two before the right edge, so that neither the
  // last glyph nor the frame's side is taken for the line.
  for (int x = caption_end + 2; x < frame->width() - 2; ++x) {
    QCOMPARE(QColor(image.pixel(x, line)), QColor(128, 128, 128));
    QCOMPARE(QColor(image.pixel(x, line + 1)), QColor(255, 255, 255));
  }
  int ink = 0;
  for (int y = 0; y < metrics.height(); ++y) {
    // The limit of 96 lies below the line's grey of 128 and the form's 192, so the etched line and
    // the background do not count as ink, only dark text does.
    for (int x = 8; x < caption_end; ++x) ink += qGray(image.pixel(x, y)) < 96;
  }
  QVERIFY2(ink > 10, "no caption on the border");
  QVERIFY(shown.Find<QWidget>("chkSign")->geometry().top() > line + 1);
}

// Supplies a main() that creates the QApplication the widgets need before it runs the slots.
QTEST_MAIN(tst_SettingsWindow)
#include "settings_window_qt_test.moc"
