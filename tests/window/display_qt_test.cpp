// The display probe under the environments a user can start Tavrin in, and
// the real binary's settings mode when no display can be had.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"
#include "window/display.h"

namespace {

// A display number no X server on this machine uses. Other tests start Xvfb
// through tests/tools/with_xvfb.sh, which takes free numbers from :0 up, so
// a fixed number could meet a live server that refuses us.
QString UnusedDisplay() {
  // Either file alone rules a number out, so a server that has a lock but no socket is passed over
  // too. The number is not reserved, just unused at the time of the call.
  for (int n = 4000;; ++n) {
    if (access(QStringLiteral("/tmp/.X11-unix/X%1").arg(n).toLocal8Bit(),
               F_OK) != 0 &&
        access(QStringLiteral("/tmp/.X%1-lock").arg(n).toLocal8Bit(), F_OK) !=
            0) {
      return QStringLiteral(":%1").arg(n);
    }
  }
}

// The variable's value for ScopedEnv: a null text leaves it unset.
const char* ValueOrUnset(const QString& text, const QByteArray& bytes) {
  // Whether the variable is set must be read from the text, since a null and an empty QString both
  // convert to empty bytes. The result points into the caller's array, which has to outlive its
  // use.
  return text.isNull() ? nullptr : bytes.constData();
}

// A listening Unix socket, as a compositor offers one.
class ListeningSocket {
 public:
  // Binds and listens but never accepts: the kernel completes a client's connect from the backlog,
  // so no thread has to serve it. A leftover file at the path is removed first, as bind fails on
  // an existing one. Failure is not thrown but kept for ok().
  explicit ListeningSocket(const QString& path) : path_(path.toLocal8Bit()) {
    ::unlink(path_.constData());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The extra byte is the terminating zero that QByteArray keeps after its data.
    std::memcpy(address.sun_path, path_.constData(), path_.size() + 1);
    ok_ = fd_ >= 0 &&
          ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
              0 &&
          ::listen(fd_, 4) == 0;
  }
  // Closing a Unix socket leaves its file behind, so the path has to be unlinked as well.
  ~ListeningSocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.constData());
  }
  bool ok() const { return ok_; }

 private:
  QByteArray path_;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace

class tst_Display : public QObject {
  Q_OBJECT

 private slots:
  void probe_data();
  void probe();
  void noGuiApplicationOverCoreApplication();
  void settingsModeWithoutDisplay_data();
  void settingsModeWithoutDisplay();

 private:
  // Shared by all the rows of probe(), each of which makes its own socket in it and removes it at
  // the end.
  QTemporaryDir runtime_;
};

void tst_Display::probe_data() {
  QTest::addColumn<QString>("platform");
  QTest::addColumn<QString>("display");
  QTest::addColumn<QString>("wayland");  // "@" stands for the live socket
  QTest::addColumn<QString>("runtime");  // "@" stands for its folder
  QTest::addColumn<bool>("available");
  // The same as platform in every row: the probe has to leave QT_QPA_PLATFORM as it found it.
  QTest::addColumn<QString>("platformAfter");
  // A null string, meaning unset. It differs from the "" of the empty DISPLAY row, which sets the
  // variable to nothing.
  const QString none;
  const QString live = QStringLiteral("@");
  QTest::newRow("offscreen")
      << "offscreen" << none << none << none << false << "offscreen";
  QTest::newRow("minimal") << "minimal" << none << none << none << false
                           << "minimal";
  // The socket would answer, but the platform named does not use it, so no display is expected.
  QTest::newRow("offscreen beside a live compositor")
      << "offscreen" << none << live << none << false << "offscreen";
  QTest::newRow("nothing set") << none << none << none << none << false << none;
  QTest::newRow("empty DISPLAY") << none << "" << none << none << false << none;
  QTest::newRow("unreachable DISPLAY")
      << none << UnusedDisplay() << none << none << false << none;
  QTest::newRow("xcb, unreachable DISPLAY")
      << "xcb" << UnusedDisplay() << none << none << false << "xcb";
  QTest::newRow("xcb, no DISPLAY")
      << "xcb" << none << none << none << false << "xcb";
  QTest::newRow("wayland, absolute socket path")
      << "wayland" << none << live << none << true << "wayland";
  // The name is relative, so it leads to the socket only through XDG_RUNTIME_DIR. The row below
  // without that variable uses the same name and must fail although the socket is live.
  QTest::newRow("wayland, socket in XDG_RUNTIME_DIR")
      << "wayland" << none << "wayland-test" << live << true << "wayland";
  QTest::newRow("wayland, no such socket")
      << "wayland" << none << "wayland-gone" << live << false << "wayland";
  QTest::newRow("wayland, relative name, no XDG_RUNTIME_DIR")
      << "wayland" << none << "wayland-test" << none << false << "wayland";
  QTest::newRow("list: offscreen;xcb unreachable")
      << "offscreen;xcb" << UnusedDisplay() << none << none << false
      << "offscreen;xcb";
  // One entry that connects is enough: the unreachable xcb comes first, yet the live compositor
  // after it makes the result true.
  QTest::newRow("list: xcb unreachable;wayland live")
      << "xcb;wayland" << UnusedDisplay() << live << none << true
      << "xcb;wayland";
}

void tst_Display::probe() {
  QFETCH(QString, platform);
  QFETCH(QString, display);
  QFETCH(QString, wayland);
  QFETCH(QString, runtime);
  QFETCH(bool, available);
  QFETCH(QString, platformAfter);
  QVERIFY(runtime_.isValid());
  // Made for every row, including those that expect no display, so these also show that a live
  // socket is not picked up unless the environment leads to it.
  ListeningSocket socket(runtime_.filePath(QStringLiteral("wayland-test")));
  QVERIFY(socket.ok());
  if (wayland == QLatin1String("@")) {
    wayland = runtime_.filePath(QStringLiteral("wayland-test"));
  }
  if (runtime == QLatin1String("@")) runtime = runtime_.path();

  // Named variables, because ValueOrUnset hands out pointers into them; temporaries would be gone
  // at the end of each statement.
  const QByteArray platform_bytes = platform.toLocal8Bit();
  const QByteArray display_bytes = display.toLocal8Bit();
  const QByteArray wayland_bytes = wayland.toLocal8Bit();
  const QByteArray runtime_bytes = runtime.toLocal8Bit();
  // All four variables are fixed for each row, so the session the tests are run from cannot change
  // the outcome.
  tavrin::testing::ScopedEnv platform_env(
      "QT_QPA_PLATFORM", ValueOrUnset(platform, platform_bytes));
  tavrin::testing::ScopedEnv display_env("DISPLAY",
                                         ValueOrUnset(display, display_bytes));
  tavrin::testing::ScopedEnv wayland_env("WAYLAND_DISPLAY",
                                         ValueOrUnset(wayland, wayland_bytes));
  tavrin::testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR",
                                         ValueOrUnset(runtime, runtime_bytes));
  QCOMPARE(tavrin::DisplayAvailable(), available);
  // Read while the row's environment is still in force, to catch a change made by the probe
  // itself.
  const char* after = std::getenv("QT_QPA_PLATFORM");
  QCOMPARE(after ? QString::fromLocal8Bit(after) : QString(), platformAfter);
}

// Only a QApplication can show a window; a core application in the way
// gives none rather than a second application object.
void tst_Display::noGuiApplicationOverCoreApplication() {
  QVERIFY(QCoreApplication::instance() != nullptr);
  QVERIFY(!tavrin::EnsureGuiApplication());
}

// Each row is the child's entire environment apart from HOME, so the empty one really has no
// display variable.
void tst_Display::settingsModeWithoutDisplay_data() {
  QTest::addColumn<QStringList>("environment");
  QTest::newRow("empty environment") << QStringList{};
  QTest::newRow("unreachable DISPLAY")
      << QStringList{"DISPLAY=" + UnusedDisplay()};
  QTest::newRow("offscreen") << QStringList{"QT_QPA_PLATFORM=offscreen"};
  QTest::newRow("xcb, unreachable DISPLAY")
      << QStringList{"QT_QPA_PLATFORM=xcb", "DISPLAY=" + UnusedDisplay()};
  QTest::newRow("missing compositor socket")
      << QStringList{"WAYLAND_DISPLAY=/nonexistent/wayland-0"};
}

// The real program, started with no command line: one Japanese line on
// standard error, status 78, no crash inside Qt, no settings written.
void tst_Display::settingsModeWithoutDisplay() {
  QFETCH(QStringList, environment);
  QTemporaryDir home;
  QVERIFY(home.isValid());
  QProcess tavrin;
  // setEnvironment replaces the inherited environment instead of adding to it. HOME points to a
  // fresh folder so that a settings file written under it would show up in the last check.
  tavrin.setEnvironment(environment +
                        QStringList{QStringLiteral("HOME=") + home.path()});
  tavrin.start(QStringLiteral(TAVRIN_BINARY_DIR "/tavrin"), {});
  QVERIFY2(tavrin.waitForFinished(60000), "tavrin did not end");
  // Checked before the exit code, which means nothing after a crash.
  QCOMPARE(tavrin.exitStatus(), QProcess::NormalExit);
  QCOMPARE(tavrin.exitCode(), 78);
  // Compared in full, so an extra warning line from Qt would fail the test as well.
  QCOMPARE(QString::fromUtf8(tavrin.readAllStandardError()),
           QStringLiteral("Tavrin: 設定画面を表示できません: "
                          "ディスプレイに接続できません。\n"));
  QCOMPARE(tavrin.readAllStandardOutput(), QByteArray());
  // Hidden entries are listed too, or a folder such as .config would go unnoticed; "." and ".."
  // are left out because they are always there.
  QVERIFY(QDir(home.path())
              .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden)
              .isEmpty());
}

// Creates a QCoreApplication and no GUI application, so the tests start without a display and
// noGuiApplicationOverCoreApplication finds the instance it needs.
QTEST_GUILESS_MAIN(tst_Display)
#include "display_qt_test.moc"
