// The message box of the real reporter, built without showing it, and the
// reporter's standard error fallback when no person can see a box.
#include "window/report_box_qt.h"

#include <fcntl.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QtTest>
#include <cstdio>
#include <string>

#include "common/report.h"
#include "window/report_box.h"

namespace {

// Runs report with standard error sent to a file, and returns what it wrote.
template <typename F>
std::string CaptureStderr(F report) {
  char path[] = "/tmp/tavrin_report_box_XXXXXX";
  int file = ::mkstemp(path);
  if (file < 0) return "mkstemp failed";
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  report();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  char buffer[4096];
  ::lseek(file, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(file);
  ::unlink(path);
  return text;
}

}  // namespace

class tst_ReportBox : public QObject {
  Q_OBJECT

 private slots:
  void box_data();
  void box();
  void fallbackWithoutVisibleDisplay();
  void controlCharactersBecomeQuestionMarks();
  void longWordsKeepTheirEnd_data();
  void longWordsKeepTheirEnd();
};

void tst_ReportBox::box_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("detail");
  QTest::newRow("text only")
      << QStringLiteral("メールファイルが開けません。") << QString();
  QTest::newRow("with the server's reply")
      << QStringLiteral("宛先が見つかりません。")
      << QStringLiteral("550 5.1.1 <taro@example.invalid>: unknown user");
  QTest::newRow("markup stays text")
      << QStringLiteral("<b>not bold</b>") << QStringLiteral("<i>x</i>");
}

void tst_ReportBox::box() {
  QFETCH(QString, text);
  QFETCH(QString, detail);
  auto box = tavrin::MakeErrorBox(text.toStdString(), detail.toStdString());
  QCOMPARE(box->icon(), QMessageBox::Critical);
  QCOMPARE(box->windowTitle(), QStringLiteral("Tavrin"));
  QCOMPARE(box->text(), text);
  QCOMPARE(box->informativeText(), detail);
  QCOMPARE(box->textFormat(), Qt::PlainText);
  QCOMPARE(box->windowModality(), Qt::ApplicationModal);
  const QList<QAbstractButton*> buttons = box->buttons();
  QCOMPARE(buttons.size(), 1);
  QCOMPARE(box->standardButton(buttons.front()), QMessageBox::Ok);
  QCOMPARE(static_cast<QAbstractButton*>(box->defaultButton()),
           box->button(QMessageBox::Ok));
  if (!detail.isEmpty()) {
    auto* label =
        box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    QVERIFY(label != nullptr);
    QCOMPARE(label->textFormat(), Qt::PlainText);
  }
}

// Names from a mail file and server replies reach the box with the same
// rule as standard error: no C0 or C1 control, no stray byte.
void tst_ReportBox::controlCharactersBecomeQuestionMarks() {
  auto box = tavrin::MakeErrorBox(
      "「evil\xC2\x9B"
      "2J\x1B[0m」のアドレスが不明です。",
      "550 a\r\nb\x9B");
  QCOMPARE(box->text(),
           QStringLiteral("「evil?2J?[0m」のアドレスが不明です。"));
  QCOMPARE(box->informativeText(), QStringLiteral("550 a??b?"));
}

void tst_ReportBox::longWordsKeepTheirEnd_data() {
  QTest::addColumn<QString>("word");
  QTest::addColumn<int>("lines");   // of text before it
  QTest::addColumn<bool>("whole");  // every character of it still shown
  const QString address = QString(QLatin1Char('a')).repeated(240) +
                          QStringLiteral("@tail-of-the-address.example.jp");
  QTest::newRow("261-character address") << address << 0 << true;
  QTest::newRow("address under many lines") << address << 200 << true;
  QTest::newRow("10000-character word")
      << QStringLiteral("start-") + QString(QLatin1Char('x')).repeated(10000) +
             QStringLiteral("-end.txt")
      << 0 << false;
}

// A word no line can hold (an address, a path) does not widen the box past
// the screen: it wraps, or, when even eight lines cannot hold it, loses its
// middle; its end, the part that tells which one, is shown either way. A
// text of very many lines loses its middle lines, so the box stays within
// the screen's height too.
void tst_ReportBox::longWordsKeepTheirEnd() {
  QFETCH(QString, word);
  QFETCH(int, lines);
  QFETCH(bool, whole);
  QString text;
  for (int i = 0; i < lines; ++i) text += QStringLiteral("行 %1\n").arg(i);
  text +=
      QStringLiteral("「") + word + QStringLiteral("」のアドレスが不明です。");
  auto box = tavrin::MakeErrorBox(text.toStdString(),
                                  ("550 5.1.1 <" + word + ">").toStdString());
  box->show();
  QVERIFY(QTest::qWaitForWindowExposed(box.get()));
  const QRect screen = box->screen()->availableGeometry();
  QVERIFY2(box->frameGeometry().width() <= screen.width(),
           qPrintable(QString::number(box->frameGeometry().width())));
  QVERIFY2(box->frameGeometry().height() <= screen.height(),
           qPrintable(QString::number(box->frameGeometry().height())));
  QString shown = box->text();
  shown.remove(QChar(0x200B));
  QString detail = box->informativeText();
  detail.remove(QChar(0x200B));
  QVERIFY(shown.endsWith(word.right(30) +
                         QStringLiteral("」のアドレスが不明です。")));
  QVERIFY(detail.endsWith(word.right(30) + QStringLiteral(">")));
  QVERIFY(shown.contains(word.left(6)));
  QCOMPARE(shown.contains(word), whole);
  box->hide();
}

// This process runs Qt offscreen: a box would wait for a press that never
// comes, so the reporter writes to standard error instead.
void tst_ReportBox::fallbackWithoutVisibleDisplay() {
  struct {
    const char* text;
    const char* detail;
    const char* expected;
  } cases[] = {
      {"署名ファイルが開けません。", "",
       "Tavrin: 署名ファイルが開けません。\n"},
      {"送信できません。", "421 try later",
       "Tavrin: 送信できません。\n  421 try later\n"},
  };
  for (const auto& c : cases) {
    tavrin::MessageBoxReporter reporter;
    const std::string written =
        CaptureStderr([&] { reporter.Report(c.text, c.detail); });
    QVERIFY2(written == c.expected, c.text);
  }
}

QTEST_MAIN(tst_ReportBox)
#include "report_box_qt_test.moc"
