// The settings window kind to mistakes (offscreen): a save that fails keeps
// the window so the cause can be mended and 終了 pressed again, a close
// after that leaves without saving, a save that must wait for another's
// lock waits off the GUI thread with the window shown busy, and SIGTERM
// leaves as a close does.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <csignal>
#include <string>
#include <vector>

#include "common/report.h"
#include "settings/settings_file.h"
#include "settings/settings_window.h"
#include "tests/support/window_fixture_qt.h"
#include "window/settings_window_qt.h"

namespace {

using tavrin::test::Form;
using tavrin::test::NoExit;
using tavrin::test::ReadText;

// Collects what ReportError shows, and whether the window was on screen
// then, instead of a box nobody could press.
struct WatchingReporter : tavrin::Reporter {
  WatchingReporter() { previous = tavrin::SetReporter(this); }
  ~WatchingReporter() override { tavrin::SetReporter(previous); }
  void Report(const std::string& text, const std::string& detail) override {
    texts.push_back(text);
    details.push_back(detail);
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top->objectName() == QLatin1String("frmMain")) {
        visible_then = top->isVisible();
      }
    }
  }
  tavrin::Reporter* previous = nullptr;
  std::vector<std::string> texts, details;
  bool visible_then = false;
};

// A settings file made read-only, as a user does with chmod 444.
struct ReadOnlyFile {
  ReadOnlyFile() : path(folder.filePath(QStringLiteral("sendmail.ini"))) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("[Setup]\nsignature=/old\n");
    file.close();
    QFile::setPermissions(
        path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
  }
  void MakeWritable() const {
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
  }
  QTemporaryDir folder;
  QString path;
};

tavrin::SettingsWindow* ShownWindow() {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->objectName() == QLatin1String("frmMain") && top->isVisible()) {
      return static_cast<tavrin::SettingsWindow*>(top);
    }
  }
  return nullptr;
}

// Runs steps one after the other in the window's event loop, each once the
// one before has run and the events it caused are handled. The chain holds
// itself only through the timer it set, so it is freed when it ends: when
// the steps are done, when no window has been shown for five seconds (a
// test that ends the window before its last step), or with the application,
// which owns the timers.
void Then(std::vector<std::function<void(tavrin::SettingsWindow*)>> steps) {
  auto remaining = std::make_shared<
      std::vector<std::function<void(tavrin::SettingsWindow*)>>>(
      std::move(steps));
  auto next = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> self = next;
  auto waited = std::make_shared<int>(0);
  *next = [remaining, self, waited] {
    std::shared_ptr<std::function<void()>> me = self.lock();
    if (!me || remaining->empty()) return;
    tavrin::SettingsWindow* window = ShownWindow();
    if (window == nullptr) {
      if (++*waited < 500) QTimer::singleShot(10, qApp, [me] { (*me)(); });
      return;
    }
    *waited = 0;
    auto step = remaining->front();
    remaining->erase(remaining->begin());
    step(window);
    QTimer::singleShot(10, qApp, [me] { (*me)(); });
  };
  QTimer::singleShot(0, qApp, [next] { (*next)(); });
}

void PressExit(tavrin::SettingsWindow* window) {
  window->findChild<QPushButton*>("btnExit")->click();
}

}  // namespace

class tst_SettingsWindowMend : public QObject {
  Q_OBJECT

 private slots:
  void failedSaveKeepsTheWindow();
  void closeAfterAFailedSaveLeaves();
  void lockIsWaitedForOffTheGuiThread();
  void sigtermLeavesAsCloseDoes_data();
  void sigtermLeavesAsCloseDoes();
};

// The box tells what and why over the window, the window stays with the
// edit, and once the file is writable again 終了 saves and leaves.
void tst_SettingsWindowMend::failedSaveKeepsTheWindow() {
  ReadOnlyFile file;
  WatchingReporter reporter;
  bool still_shown = false;
  QString edit_after;
  Then({[](tavrin::SettingsWindow* window) {
          window->findChild<QLineEdit*>("txtSign")->setText(
              QStringLiteral("/new"));
          PressExit(window);
        },
        [&](tavrin::SettingsWindow* window) {
          still_shown = window->isVisible();
          edit_after = window->findChild<QLineEdit*>("txtSign")->text();
          file.MakeWritable();
          PressExit(window);
        }});
  tavrin::frmMain form = Form("/old", 0, 0);
  const tavrin::SettingsWindowResult result =
      tavrin::RunSettingsWindow(form, file.path.toStdString(), NoExit);
  QVERIFY(result == tavrin::SettingsWindowResult::kClosed);
  QCOMPARE(reporter.texts.size(), std::size_t{1});
  QCOMPARE(QString::fromStdString(reporter.texts[0]),
           QStringLiteral("設定を保存できませんでした: ") + file.path);
  QCOMPARE(QString::fromStdString(reporter.details[0]),
           QStringLiteral("ファイルが読み取り専用に設定されています。"));
  QVERIFY(reporter.visible_then);
  QVERIFY(still_shown);
  QCOMPARE(edit_after, QStringLiteral("/new"));
  QCOMPARE(QString::fromStdString(
               tavrin::LoadSettings(file.path.toStdString()).signature),
           QStringLiteral("/new"));
}

// Closing the window after a failed save tries once more and, when that
// fails too, leaves without saving: settings mode then ends with 74, the
// file untouched, the second failure on standard error and not in a box.
void tst_SettingsWindowMend::closeAfterAFailedSaveLeaves() {
  ReadOnlyFile file;
  WatchingReporter reporter;
  Then({[](tavrin::SettingsWindow* window) {
          window->findChild<QCheckBox*>("chkSign")->setChecked(true);
          PressExit(window);
        },
        [](tavrin::SettingsWindow* window) { window->close(); }});
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  tavrin::frmMain form = Form("/old", 0, 0);
  const tavrin::SettingsWindowResult result =
      tavrin::RunSettingsWindow(form, file.path.toStdString(), NoExit);
  QVERIFY(result == tavrin::SettingsWindowResult::kNotSaved);
  QCOMPARE(reporter.texts.size(), std::size_t{1});
  QCOMPARE(ReadText(file.path), QStringLiteral("[Setup]\nsignature=/old\n"));
  // Left without a SIGTERM: the way SIGTERM was handled before is back.
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  QVERIFY(now.sa_handler == before.sa_handler);
}

// Another save holds the lock: 終了 returns at once, the event loop goes on
// (a timer fires on time), the controls are greyed and the cursor busy;
// when the lock is let go the values are saved and the window goes.
void tst_SettingsWindowMend::lockIsWaitedForOffTheGuiThread() {
  tavrin::test::Shown shown(Form("/old", 0, 0));
  QVERIFY(shown.Ready());
  const QString lock_path =
      shown.folder.filePath(QStringLiteral(".sendmail.ini.lock"));
  const int lock = ::open(lock_path.toLocal8Bit().constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  QVERIFY(lock >= 0);
  QCOMPARE(::flock(lock, LOCK_EX), 0);
  shown.Find<QLineEdit>("txtSign")->setText(QStringLiteral("/waited"));
  QElapsedTimer clock;
  clock.start();
  shown.Find<QPushButton>("btnExit")->click();
  QVERIFY2(clock.elapsed() < 1000, "the click waited for the lock");
  QVERIFY(shown.window.Saving());
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
  ticker.start(50);
  QTest::qWait(600);
  QVERIFY2(ticks >= 6, qPrintable(QString::number(ticks)));
  QVERIFY(shown.window.isVisible());
  QVERIFY(!shown.Find<QPushButton>("btnExit")->isEnabled());
  QVERIFY(!shown.Find<QLineEdit>("txtSign")->isEnabled());
  QVERIFY(QApplication::overrideCursor() != nullptr);
  QCOMPARE(QApplication::overrideCursor()->shape(), Qt::BusyCursor);
  // A second 終了 or a close while waiting changes nothing.
  shown.window.close();
  QVERIFY(shown.window.isVisible());
  ::close(lock);
  QTRY_VERIFY_WITH_TIMEOUT(!shown.window.isVisible(), 5000);
  QVERIFY(shown.window.Saved());
  QVERIFY(QApplication::overrideCursor() == nullptr);
  QCOMPARE(QString::fromStdString(
               tavrin::LoadSettings(shown.path.toStdString()).signature),
           QStringLiteral("/waited"));
}

void tst_SettingsWindowMend::sigtermLeavesAsCloseDoes_data() {
  QTest::addColumn<bool>("writable");
  QTest::addColumn<bool>("box_first");  // the failure box is up at SIGTERM
  QTest::newRow("saved") << true << false;
  QTest::newRow("read-only file") << false << false;
  QTest::newRow("read-only file, box up") << false << true;
}

// SIGTERM (a logout, kill) saves the values as a close does and ends the
// window: kClosed when saved; when the save fails, kNotSaved with the
// reason on standard error and no box waiting for a person, and a box that
// is up then is closed.
void tst_SettingsWindowMend::sigtermLeavesAsCloseDoes() {
  QFETCH(bool, writable);
  QFETCH(bool, box_first);
  ReadOnlyFile file;
  if (writable) file.MakeWritable();
  // The box is a real one here, so that SIGTERM has something to close.
  struct BoxReporter : tavrin::Reporter {
    void Report(const std::string& text, const std::string&) override {
      ++shown;
      QMessageBox box(QMessageBox::Critical, QStringLiteral("Tavrin"),
                      QString::fromStdString(text), QMessageBox::Ok);
      QTimer::singleShot(50, [] { ::raise(SIGTERM); });
      box.exec();
    }
    int shown = 0;
  } reporter;
  tavrin::Reporter* previous = tavrin::SetReporter(&reporter);
  Then({[box_first](tavrin::SettingsWindow* window) {
    window->findChild<QCheckBox*>("chkEach")->setChecked(true);
    if (box_first) {
      PressExit(window);  // fails, and the box raises SIGTERM
    } else {
      ::raise(SIGTERM);
    }
  }});
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  tavrin::frmMain form = Form("/old", 0, 0);
  const tavrin::SettingsWindowResult result =
      tavrin::RunSettingsWindow(form, file.path.toStdString(), NoExit);
  tavrin::SetReporter(previous);
  QCOMPARE(result == tavrin::SettingsWindowResult::kClosed, writable);
  QCOMPARE(reporter.shown, box_first ? 1 : 0);
  if (writable) {
    QCOMPARE(tavrin::LoadSettings(file.path.toStdString()).sendtype,
             int16_t{1});
  } else {
    QCOMPARE(ReadText(file.path), QStringLiteral("[Setup]\nsignature=/old\n"));
  }
  // The program is leaving because of SIGTERM: another one now (timeout(1)
  // sends a second to the process group) changes nothing and ends nothing.
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  QVERIFY(now.sa_handler != before.sa_handler);
  ::raise(SIGTERM);
  ::sigaction(SIGTERM, &before, nullptr);
}

QTEST_MAIN(tst_SettingsWindowMend)
#include "settings_window_mend_qt_test.moc"
