// The logon box through its real widgets on the offscreen platform: what
// it shows, the password field without echo, OK only with a password,
// "パスワードを保存する" only with a keyring, the password handed over and
// wiped from the field, and no box where nobody can see one.
#include "window/logon_box_qt.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <string>

// QtTest runs each private slot as a test, except that shows_data only supplies the rows for
// shows. Each test makes its own box, so none depends on another's order.
class tst_LogonBox : public QObject {
  Q_OBJECT

 private slots:
  void shows_data();
  void shows();
  void okOnlyWithAPassword();
  void passwordIsHandedOverAndWiped();
  void noBoxWithoutAVisibleDisplay();
};

void tst_LogonBox::shows_data() {
  QTest::addColumn<QString>("reason");
  QTest::addColumn<bool>("canSave");
  QTest::addColumn<QString>("server");
  QTest::newRow("first time, keyring there")
      << QString() << true << QStringLiteral("smtp.example.jp");
  QTest::newRow("asked again, no keyring")
      << QStringLiteral(
             "サーバー smtp.example.jp にログオンできませんでした: 535 5.7.8 "
             "<b>Authentication</b> credentials invalid")
      << false << QStringLiteral("smtp.example.jp");
  // The escape character here must come out as a question mark, giving "evil?[2Jhost".
  QTest::newRow("control characters")
      << QString() << true << QStringLiteral("evil\x1b[2Jhost");
}

void tst_LogonBox::shows() {
  QFETCH(QString, reason);
  QFETCH(bool, canSave);
  QFETCH(QString, server);
  tavrin::LogonBoxText text{server.toStdString(), "山田", reason.toStdString(),
                            canSave};
  tavrin::LogonBox box(text);
  QCOMPARE(box.windowTitle(), QStringLiteral("Tavrin - ログオン"));
  QCOMPARE(box.windowModality(), Qt::ApplicationModal);
  auto* shown_server = box.findChild<QLabel*>(QStringLiteral("server"));
  QVERIFY(shown_server != nullptr);
  // The same replacement runs on every row; it changes nothing in a name without an escape
  // character.
  QCOMPARE(shown_server->text(), QString(server).replace(QChar(0x1b), u'?'));
  QCOMPARE(box.findChild<QLabel*>(QStringLiteral("user"))->text(),
           QStringLiteral("山田"));
  auto* shown_reason = box.findChild<QLabel*>(QStringLiteral("reason"));
  QVERIFY(shown_reason != nullptr);
  // The box is never shown in this test, so isVisible would be false for every child; isVisibleTo
  // asks whether the label would appear once the box does.
  QCOMPARE(shown_reason->isVisibleTo(&box), !reason.isEmpty());
  QCOMPARE(shown_reason->text(), reason);
  // With plain text, the <b> in the server's reply is displayed as typed instead of turning bold.
  QCOMPARE(shown_reason->textFormat(), Qt::PlainText);
  QCOMPARE(box.password()->echoMode(), QLineEdit::Password);
  QCOMPARE(box.save()->text(), QStringLiteral("パスワードを保存する"));
  QCOMPARE(box.save()->isEnabled(), canSave);
  QVERIFY(!box.save()->isChecked());
  QCOMPARE(box.findChild<QPushButton*>(QStringLiteral("cancel"))->text(),
           QStringLiteral("キャンセル"));
}

// Follows the button through empty, one character, empty again and filled, so it must react to
// each edit and not just to the first.
void tst_LogonBox::okOnlyWithAPassword() {
  tavrin::LogonBox box({"smtp.example.jp", "taro", "", true});
  box.show();
  QVERIFY(QTest::qWaitForWindowExposed(&box));
  QVERIFY(!box.ok()->isEnabled());
  QTest::keyClicks(box.password(), "p");
  QVERIFY(box.ok()->isEnabled());
  QTest::keyClick(box.password(), Qt::Key_Backspace);
  QVERIFY(!box.ok()->isEnabled());
  QTest::keyClicks(box.password(), "pw");
  // Return in the field must accept the dialog just as pressing OK does.
  QTest::keyClick(box.password(), Qt::Key_Return);
  QCOMPARE(box.result(), int(QDialog::Accepted));
}

void tst_LogonBox::passwordIsHandedOverAndWiped() {
  tavrin::LogonBox box({"smtp.example.jp", "taro", "", true});
  box.show();
  QVERIFY(QTest::qWaitForWindowExposed(&box));
  // Inserted directly, not typed as key presses, because the text holds Japanese characters.
  box.password()->insert(QStringLiteral("パス word"));
  QString held = box.password()->text();  // shares the field's buffer
  std::string taken;
  // The callback gets a pointer and a byte count, so it copies the bytes during the call. They are
  // UTF-8: 11 bytes for these 8 characters.
  box.TakePassword(
      [&](const char* data, std::size_t size) { taken.assign(data, size); });
  QCOMPARE(QString::fromStdString(taken), QStringLiteral("パス word"));
  QVERIFY(box.password()->text().isEmpty());
  // QString copies share one buffer until one is changed. Merely clearing the field would leave
  // the password readable through held, so this passes only if the shared characters themselves
  // were overwritten.
  QVERIFY(!held.contains(QStringLiteral("word")));
}

// Offscreen, nobody could answer a box: it is not shown.
void tst_LogonBox::noBoxWithoutAVisibleDisplay() {
  // Stays false only if the password callback is never run, which the result alone would not show.
  bool called = false;
  QCOMPARE(tavrin::RunLogonBox(
               {"smtp.example.jp", "taro", "", true},
               [&](const char*, std::size_t, bool) { called = true; }),
           tavrin::LogonBoxResult::kNoDisplay);
  QVERIFY(!called);
}

QTEST_MAIN(tst_LogonBox)
#include "logon_box_qt_test.moc"
