// The settings window's look in the user's theme and fonts (offscreen):
// its colours are one set whatever the theme, with readable text; every
// caption and the path are drawn whole in the face the fonts installed
// give (the test runs once per face, FONTCONFIG_FILE naming it); Latin text
// is proportional and a backslash is a backslash; controls are named for
// assistive technology and the focus shows from the start.
#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRawFont>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QTextLayout>
#include <QWindow>
#include <QtTest>
#include <cmath>

#include "tests/support/window_fixture_qt.h"
#include "tests/support/window_pixels_qt.h"
#include "window/japanese_ui_qt.h"
#include "window/settings_window_qt.h"
#include "window/window_look_qt.h"

namespace {

using tavrin::test::ContrastRatio;
using tavrin::test::Form;
using tavrin::test::MeasureText;
using tavrin::test::Shown;

// A path with descenders, which a field too short for its face cuts.
const char kPath[] = "/home/yoshiyuki/jpg/gjpqy 署名.txt";

const char* const kTextControls[] = {"Label2",  "Label3_0", "Label3_1",
                                     "chkSign", "Label1",   "txtSign",
                                     "btnRef",  "chkEach",  "btnExit"};

QPalette DarkPalette() {
  QPalette dark(QColor(240, 240, 240), QColor(50, 50, 50));
  dark.setColor(QPalette::Base, QColor(36, 36, 36));
  dark.setColor(QPalette::Text, QColor(240, 240, 240));
  dark.setColor(QPalette::Highlight, QColor(48, 140, 198));
  return dark;
}

QPalette HighContrastPalette() {
  QPalette contrast(Qt::white, Qt::black);
  contrast.setColor(QPalette::Base, Qt::black);
  contrast.setColor(QPalette::Text, Qt::white);
  contrast.setColor(QPalette::ButtonText, Qt::yellow);
  contrast.setColor(QPalette::Highlight, Qt::yellow);
  contrast.setColor(QPalette::HighlightedText, Qt::black);
  return contrast;
}

}  // namespace

class tst_SettingsWindowLook : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanup();
  void coloursAreOneSet_data();
  void coloursAreOneSet();
  void textIsDrawnWhole();
  void latinIsProportionalAndBackslashIsABackslash();
  void accessibleNamesAndRoles_data();
  void accessibleNamesAndRoles();
  void label1NamesThePathField();
  void focusShowsFromTheStart();
  void maximizeIsUndone();
};

// The face the run is for is installed and is the one fontconfig gives:
// a machine without it must not pass by testing another.
void tst_SettingsWindowLook::initTestCase() {
  const QString face = QString::fromLocal8Bit(qgetenv("TAVRIN_TEST_FACE"));
  if (face.isEmpty()) return;
  QCOMPARE(tavrin::JapaneseFontFamily(), face);
}

void tst_SettingsWindowLook::cleanup() {
  QApplication::setPalette(QApplication::style()->standardPalette());
}

void tst_SettingsWindowLook::coloursAreOneSet_data() {
  QTest::addColumn<QPalette>("theme");
  QTest::newRow("light") << QApplication::style()->standardPalette();
  QTest::newRow("dark") << DarkPalette();
  QTest::newRow("high contrast") << HighContrastPalette();
}

// Whatever the theme, the window's colours are its own, every role
// of them, and each text as drawn stands out from what it is drawn on by
// at least 4.5:1, measured from the pixels.
void tst_SettingsWindowLook::coloursAreOneSet() {
  QFETCH(QPalette, theme);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QApplication::setPalette(theme);
  Shown shown(Form(kPath, 1, 0));
  QVERIFY(shown.Ready());
  const QPalette design = tavrin::DesignPalette();
  for (QWidget* widget : shown.window.findChildren<QWidget*>()) {
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
      for (int role = 0; role < QPalette::NColorRoles; ++role) {
        const auto r = QPalette::ColorRole(role);
        if (r == QPalette::NoRole) continue;
        QVERIFY2(widget->palette().color(group, r) == design.color(group, r),
                 qPrintable(widget->objectName() + QStringLiteral(" role ") +
                            QString::number(role)));
      }
    }
  }
  const QImage image = shown.window.grab().toImage();
  for (const char* name : kTextControls) {
    QWidget* control = shown.Find<QWidget>(name);
    const QRect area(control->mapTo(&shown.window,
                                    tavrin::test::TextArea(control).topLeft()),
                     tavrin::test::TextArea(control).size());
    const tavrin::test::DrawnText text = MeasureText(image, area);
    QVERIFY2(text.ratio >= 4.5,
             qPrintable(QStringLiteral("%1: %2 on %3, %4:1")
                            .arg(QLatin1String(name), text.ink.name(),
                                 text.background.name())
                            .arg(text.ratio)));
  }
  // The frame's caption on its border.
  auto* frame = shown.Find<QWidget>("Frame1");
  const QRect caption(
      frame->mapTo(&shown.window, QPoint(8, 0)),
      QSize(
          QFontMetrics(frame->font()).horizontalAdvance(QStringLiteral("署名")),
          QFontMetrics(frame->font()).height()));
  QVERIFY(MeasureText(image, caption).ratio >= 4.5);
}

// Every caption and the path leave as much ink in their control as drawn
// freely: nothing of them is cut, the tails of g, j, p, q and y included.
void tst_SettingsWindowLook::textIsDrawnWhole() {
  Shown shown(Form(kPath, 1, 0));
  QVERIFY(shown.Ready());
  // No focus frame or cursor to add ink of its own.
  QApplication::focusWidget()->clearFocus();
  for (const char* name : kTextControls) {
    const QString cut = tavrin::test::TextCut(shown.Find<QWidget>(name));
    QVERIFY2(cut.isEmpty(), qPrintable(cut));
  }
  // The form grew with what grew in it: every control is still inside.
  const QRect inside(QPoint(0, 0), shown.window.ClientSize());
  QCOMPARE(shown.window.size(), shown.window.ClientSize());
  for (QWidget* control : shown.window.findChildren<QWidget*>()) {
    if (control->objectName() == QLatin1String("Image1")) continue;
    const QRect box(control->mapTo(&shown.window, QPoint(0, 0)),
                    control->size());
    QVERIFY2(inside.contains(box), qPrintable(control->objectName()));
  }
}

// Latin text comes from a proportional face, and U+005C as drawn leans
// like a backslash instead of standing like a yen sign (IPA and Takao draw
// a yen there).
void tst_SettingsWindowLook::latinIsProportionalAndBackslashIsABackslash() {
  Shown shown(Form("C:\\sig\\a.txt", 0, 0));
  QVERIFY(shown.Ready());
  const QFont font = shown.Find<QLineEdit>("txtSign")->font();
  const QFontMetrics metrics(font);
  QVERIFY2(metrics.horizontalAdvance(QStringLiteral("iiiiiiii")) * 3 <
               metrics.horizontalAdvance(QStringLiteral("WWWWWWWW")) * 2,
           qPrintable(font.families().join(QLatin1Char(','))));
  QFont big = font;
  big.setPixelSize(48);
  QImage image(96, 96, QImage::Format_Grayscale8);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setFont(big);
  painter.setPen(Qt::black);
  painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("\\"));
  painter.end();
  auto centre = [&image](int from, int to) {
    double sum = 0, weight = 0;
    for (int y = from; y < to; ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const int ink = 255 - qGray(image.pixel(x, y));
        sum += double(ink) * x;
        weight += ink;
      }
    }
    return weight > 0 ? sum / weight : 0.0;
  };
  // The ink's upper and lower parts: the glyph spans about the middle half.
  const double lean = centre(60, 72) - centre(24, 36);
  QVERIFY2(lean > 4, qPrintable(QStringLiteral("lean %1 in %2")
                                    .arg(lean)
                                    .arg(font.families().join(','))));
  // The Japanese text still comes from the Japanese face fontconfig chose,
  // or its proportional sibling.
  const QString chosen = tavrin::JapaneseFontFamily();
  const QString used =
      QRawFont::fromFont(font, QFontDatabase::Japanese).familyName();
  QVERIFY2(used == chosen || used == tavrin::ProportionalSibling(chosen),
           qPrintable(used + QStringLiteral(" for ") + chosen));
}

void tst_SettingsWindowLook::accessibleNamesAndRoles_data() {
  QTest::addColumn<int>("role");
  QTest::addColumn<QString>("name");
  struct Row {
    const char* control;
    QAccessible::Role role;
    const char* name;
  } rows[] = {
      {"frmMain", QAccessible::Dialog, "Tavrin V1.01"},
      {"Image1", QAccessible::Graphic, "Tavrin"},
      {"Label2", QAccessible::StaticText, "Tavrin for Outbox"},
      {"Line1_0", QAccessible::Separator, ""},
      {"Line1_1", QAccessible::Separator, ""},
      {"Label3_0", QAccessible::StaticText, "Tavrin for Linux の開発者"},
      {"Label3_1", QAccessible::StaticText, "https://tavrin.invalid/"},
      {"Frame1", QAccessible::Grouping, "署名"},
      {"chkSign", QAccessible::CheckBox, "署名をつける"},
      {"Label1", QAccessible::StaticText, "署名ファイル"},
      {"txtSign", QAccessible::EditableText, "署名ファイル"},
      {"btnRef", QAccessible::Button, "参照"},
      {"chkEach", QAccessible::CheckBox, "宛先別に送信する (複数)"},
      {"btnExit", QAccessible::Button, "終了"},
  };
  for (const Row& row : rows) {
    QTest::newRow(row.control) << int(row.role) << QString::fromUtf8(row.name);
  }
}

// What a screen reader is told of each control.
void tst_SettingsWindowLook::accessibleNamesAndRoles() {
  QFETCH(int, role);
  QFETCH(QString, name);
  Shown shown(Form("", 0, 0));
  QVERIFY(shown.Ready());
  QObject* control = QTest::currentDataTag() == QByteArray("frmMain")
                         ? static_cast<QObject*>(&shown.window)
                         : shown.Find<QWidget>(QTest::currentDataTag());
  QVERIFY(control != nullptr);
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(control);
  QVERIFY(iface != nullptr);
  QCOMPARE(int(iface->role()), role);
  QCOMPARE(iface->text(QAccessible::Name), name);
}

// Label1 is the path field's label: its buddy, and the field's label
// relation, so the field is announced as 署名ファイル, not as the frame.
void tst_SettingsWindowLook::label1NamesThePathField() {
  Shown shown(Form("/a/sig.txt", 0, 0));
  QVERIFY(shown.Ready());
  auto* label1 = shown.Find<QLabel>("Label1");
  auto* field = shown.Find<QLineEdit>("txtSign");
  QCOMPARE(label1->buddy(), static_cast<QWidget*>(field));
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(field);
  // Label1 first; the frame around the field labels its group after it.
  const auto labels = iface->relations(QAccessible::Label);
  QVERIFY(!labels.isEmpty());
  QCOMPARE(labels.front().first->object(), static_cast<QObject*>(label1));
  QCOMPARE(iface->text(QAccessible::Value), QStringLiteral("/a/sig.txt"));
}

// The window opens with the focus on chkSign and draws it there at once,
// before any Tab: the box looks different with and without the focus.
void tst_SettingsWindowLook::focusShowsFromTheStart() {
  Shown shown(Form("", 0, 0));
  QVERIFY(shown.Ready());
  auto* sign = shown.Find<QCheckBox>("chkSign");
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(sign));
  const QImage focused = sign->grab().toImage();
  qWarning("dbg attr=%d hasFocus=%d active=%d style=%s",
           shown.window.testAttribute(Qt::WA_KeyboardFocusChange),
           sign->hasFocus(), shown.window.isActiveWindow(),
           qPrintable(sign->style()->name()));
  focused.save("/tmp/focus_on.png");
  shown.Find<QWidget>("btnExit")->setFocus(Qt::OtherFocusReason);
  const QImage unfocused = sign->grab().toImage();
  int changed = 0;
  for (int y = 0; y < focused.height(); ++y) {
    for (int x = 0; x < focused.width(); ++x) {
      changed += focused.pixel(x, y) != unfocused.pixel(x, y);
    }
  }
  QVERIFY2(changed > 10, qPrintable(QString::number(changed)));
}

// A maximize the window did not offer (Qt's own title bar on Wayland draws
// the button anyway) leaves the form as it is.
void tst_SettingsWindowLook::maximizeIsUndone() {
  Shown shown(Form("", 0, 0));
  QVERIFY(shown.Ready());
  const QSize size = shown.window.size();
  shown.window.setWindowState(Qt::WindowMaximized);
  QTRY_VERIFY(!shown.window.isMaximized());
  QCOMPARE(shown.window.size(), size);
  shown.window.windowHandle()->setWindowStates(Qt::WindowFullScreen);
  QTRY_VERIFY(!shown.window.isFullScreen());
  QCOMPARE(shown.window.size(), size);
}

QTEST_MAIN(tst_SettingsWindowLook)
#include "settings_window_look_qt_test.moc"
