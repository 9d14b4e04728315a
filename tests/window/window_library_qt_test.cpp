// The program and its window library on a real X server (run under
// with_xvfb.sh): the program links no Qt, X11, GL, ICU or font library, yet its
// settings window and its message box appear through libtavrin-qt.so; a
// missing or broken library is said on standard error, with status 78 for
// the window and the text on standard error for a box.
#include <unistd.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

const QString kProgram = QStringLiteral(TAVRIN_BINARY_DIR "/tavrin");
const QString kLibrary = QStringLiteral(TAVRIN_QT_LIBRARY);

// What the program must never load itself: Qt, X11 and xcb, GL, ICU and
// the font stack.
const QRegularExpression kDesktopStack(QStringLiteral(
    "^lib(Qt|X|xcb|GL|EGL|OpenGL|icu|fontconfig|freetype|harfbuzz|"
    "xkbcommon|wayland)"));

QStringList Run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForFinished(60000) || process.exitCode() != 0) return {};
  return QString::fromLocal8Bit(process.readAllStandardOutput())
      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The libraries a file names itself (readelf), or its whole closure (ldd).
QStringList Needed(const QString& file) {
  QStringList names;
  static const QRegularExpression kNeeded(
      QStringLiteral("\\(NEEDED\\).*\\[(.+)\\]"));
  for (const QString& line : Run(QStringLiteral("readelf"), {"-d", file})) {
    QRegularExpressionMatch match = kNeeded.match(line);
    if (match.hasMatch()) names << match.captured(1);
  }
  return names;
}

QStringList Loaded(const QString& file) {
  QStringList names;
  for (const QString& line : Run(QStringLiteral("ldd"), {file})) {
    names << QDir(line.trimmed().section(QLatin1Char(' '), 0, 0)).dirName();
  }
  return names;
}

QStringList DesktopLibraries(const QStringList& names) {
  return names.filter(kDesktopStack);
}

// A connection of the test's own to the X server of with_xvfb.sh.
class X11 {
 public:
  X11() : connection_(xcb_connect(nullptr, nullptr)) {}
  ~X11() { xcb_disconnect(connection_); }
  bool ok() const { return xcb_connection_has_error(connection_) == 0; }

  // A mapped top-level window with this title, if one is there now.
  std::optional<xcb_window_t> Find(const QString& title) {
    const xcb_window_t root =
        xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(
        connection_, xcb_query_tree(connection_, root), nullptr);
    if (tree == nullptr) return std::nullopt;
    std::optional<xcb_window_t> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      if (Viewable(children[i]) && Title(children[i]) == title) {
        found = children[i];
      }
    }
    std::free(tree);
    return found;
  }

  // What the close box sends: WM_DELETE_WINDOW.
  void Close(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = Atom("WM_PROTOCOLS");
    event.data.data32[0] = Atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection_);
  }

 private:
  xcb_atom_t Atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0,
                        static_cast<uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }

  bool Viewable(xcb_window_t window) {
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, window),
            nullptr);
    const bool viewable =
        attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    return viewable;
  }

  QString Title(xcb_window_t window) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, window, Atom("_NET_WM_NAME"),
                         Atom("UTF8_STRING"), 0, 256),
        nullptr);
    QString title;
    if (reply != nullptr) {
      title = QString::fromUtf8(
          static_cast<const char*>(xcb_get_property_value(reply)),
          xcb_get_property_value_length(reply));
    }
    std::free(reply);
    return title;
  }

  xcb_connection_t* connection_;
};

// One connection for the whole test: an X server resets when its last
// client leaves, and a test that connected then could find it mid-reset.
X11& TheX11() {
  static X11 x11;
  return x11;
}

// The program with a home of its own, under the test's X server.
struct Started {
  explicit Started(const QString& program, const QStringList& arguments = {},
                   const QStringList& extra = {}) {
    QStringList environment = extra;
    environment << QStringLiteral("HOME=") + home.path()
                << QStringLiteral("LANG=C.UTF-8")
                << QStringLiteral("PATH=/usr/bin:/bin");
    // The test's display and the sanitizers' options, unless a row sets
    // them itself.
    for (const char* name : {"DISPLAY", "XAUTHORITY", "ASAN_OPTIONS",
                             "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const QString key = QString::fromLocal8Bit(name) + QLatin1Char('=');
      const char* value = std::getenv(name);
      if (value == nullptr ||
          !extra.filter(QRegularExpression(QLatin1Char('^') + key)).isEmpty()) {
        continue;
      }
      environment << key + QString::fromLocal8Bit(value);
    }
    process.setEnvironment(environment);
    process.start(program, arguments);
  }

  // Waits, at most a minute, for the program to show a window titled title.
  std::optional<xcb_window_t> WaitForWindow(X11& x11, const QString& title) {
    for (int i = 0; i < 1200; ++i) {
      if (std::optional<xcb_window_t> window = x11.Find(title)) return window;
      if (process.waitForFinished(50)) return std::nullopt;
    }
    return std::nullopt;
  }

  QString Settings() const {
    QFile file(home.filePath(QStringLiteral(".config/tavrin/sendmail.ini")));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
  }

  QTemporaryDir home;
  QProcess process;
};

}  // namespace

class tst_WindowLibrary : public QObject {
  Q_OBJECT

 private slots:
  void programLinksNoDesktopStack();
  void settingsWindowThroughLibrary();
  void messageBoxThroughLibrary();
  void sendsLoadNoQt_data();
  void sendsLoadNoQt();
  void placesOfTheLibrary_data();
  void placesOfTheLibrary();
};

void tst_WindowLibrary::programLinksNoDesktopStack() {
  const QStringList needed = Needed(kProgram);
  QVERIFY2(needed.contains(QStringLiteral("libc.so.6")),
           qPrintable(needed.join(' ')));
  QCOMPARE(DesktopLibraries(needed), QStringList());
  const QStringList loaded = Loaded(kProgram);
  QVERIFY2(loaded.size() >= needed.size(), qPrintable(loaded.join(' ')));
  QCOMPARE(DesktopLibraries(loaded), QStringList());
  // The window library is where they went.
  QVERIFY(Needed(kLibrary).contains(QStringLiteral("libQt6Widgets.so.6")));
}

// The real program with no command line: the window appears, and closing
// it saves the settings and ends the run with 0.
void tst_WindowLibrary::settingsWindowThroughLibrary() {
  X11& x11 = TheX11();
  QVERIFY(x11.ok());
  Started tavrin(kProgram);
  std::optional<xcb_window_t> window =
      tavrin.WaitForWindow(x11, QStringLiteral("Tavrin V1.01"));
  QVERIFY2(window, tavrin.process.readAllStandardError().constData());
  x11.Close(*window);
  QVERIFY(tavrin.process.waitForFinished(60000));
  QCOMPARE(tavrin.process.exitStatus(), QProcess::NormalExit);
  QCOMPARE(tavrin.process.exitCode(), 0);
  QCOMPARE(tavrin.process.readAllStandardError(), QByteArray());
  QVERIFY2(tavrin.Settings().contains(QStringLiteral("signflag=0")),
           qPrintable(tavrin.Settings()));
}

// A send whose mail file is missing: the report is a box, not a line on
// standard error, and the status is still the mail file's.
void tst_WindowLibrary::messageBoxThroughLibrary() {
  X11& x11 = TheX11();
  QVERIFY(x11.ok());
  Started tavrin(kProgram, {QStringLiteral("/nonexistent/mail.txt")});
  std::optional<xcb_window_t> box =
      tavrin.WaitForWindow(x11, QStringLiteral("Tavrin"));
  QVERIFY2(box, tavrin.process.readAllStandardError().constData());
  x11.Close(*box);
  QVERIFY(tavrin.process.waitForFinished(60000));
  QCOMPARE(tavrin.process.exitCode(), 66);
  QCOMPARE(tavrin.process.readAllStandardError(), QByteArray());
}

void tst_WindowLibrary::sendsLoadNoQt_data() {
  QTest::addColumn<bool>("mailFile");  // false: a missing one
  QTest::addColumn<QStringList>("environment");
  QTest::addColumn<int>("status");
  QTest::newRow("sent, display set") << true << QStringList{} << 0;
  QTest::newRow("reported, no display")
      << false << QStringList{"DISPLAY="} << 66;
}

// What the dynamic loader opened during a send (LD_DEBUG=files): a send
// that shows no box never loads the window library or Qt, even with a
// display at hand.
void tst_WindowLibrary::sendsLoadNoQt() {
  QFETCH(bool, mailFile);
  QFETCH(QStringList, environment);
  QFETCH(int, status);
  QTemporaryDir folder;
  const QString mail = folder.filePath(QStringLiteral("mail.txt"));
  if (mailFile) {
    QFile file(mail);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("TO: taro@example.jp\nSUB: subject\nbody\n");
  }
  // A send that goes out, through a sendmail program: mail stored in the
  // outbox to wait is told in a box.
  const QString sendmail = folder.filePath(QStringLiteral("sendmail"));
  {
    QFile program(sendmail);
    QVERIFY(program.open(QIODevice::WriteOnly));
    program.write("#!/bin/sh\ncat >/dev/null\n");
    program.setPermissions(QFile::ReadOwner | QFile::WriteOwner |
                           QFile::ExeOwner);
  }
  QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("config/tavrin")));
  {
    QFile profile(
        folder.filePath(QStringLiteral("config/tavrin/mailprofile.ini")));
    QVERIFY(profile.open(QIODevice::WriteOnly));
    profile.write(
        ("[Mail]\ntransport=sendmail\n[Sendmail]\nprogram=" + sendmail + "\n")
            .toUtf8());
  }
  const QString log = folder.filePath(QStringLiteral("ld"));
  Started tavrin(kProgram, {mail},
                 environment + QStringList{QStringLiteral("LD_DEBUG=files"),
                                           "LD_DEBUG_OUTPUT=" + log,
                                           "XDG_CONFIG_HOME=" +
                                               folder.filePath("config")});
  QVERIFY(tavrin.process.waitForStarted(60000));
  const qint64 pid = tavrin.process.processId();
  QVERIFY(tavrin.process.waitForFinished(60000));
  QCOMPARE(tavrin.process.exitCode(), status);
  // The program's own log (the sendmail program writes one of its own).
  QFile file(log + QLatin1Char('.') + QString::number(pid));
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QByteArray opened = file.readAll();
  QVERIFY2(opened.contains("libgmime-3.0.so"), opened.left(2000).constData());
  QVERIFY(!opened.contains("libtavrin-qt.so"));
  QVERIFY(!opened.contains("libQt6"));
  QVERIFY(!opened.contains("libxcb"));
}

void tst_WindowLibrary::placesOfTheLibrary_data() {
  QTest::addColumn<QString>("library");  // where to put it, or "" for none
  QTest::addColumn<bool>("broken");
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QStringList>("environment");
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("err");  // "@" stands for the copy's folder
  const QStringList window;
  const QStringList send{QStringLiteral("/nonexistent/mail.txt")};
  const QStringList none;
  QTest::newRow("window, no library")
      << "" << false << window << none << 78
      << "Tavrin: 設定画面を表示できません: 画面のライブラリがありません "
         "(tavrin-window "
         "パッケージを入れてください): @/lib/tavrin/window/libtavrin-qt.so\n";
  QTest::newRow("box, no library")
      << "" << false << send << none << 66
      << "Tavrin: メッセージボックスを表示できません: "
         "画面のライブラリがありません (tavrin-window "
         "パッケージを入れてください): "
         "@/lib/tavrin/window/libtavrin-qt.so\n"
         "Tavrin: メールファイルが開けません。\n"
         "  /nonexistent/mail.txt を読めません: No such file or directory\n";
  QTest::newRow("box, no library, no display")
      << "" << false << send << QStringList{"DISPLAY="} << 66
      << "Tavrin: メールファイルが開けません。\n"
         "  /nonexistent/mail.txt を読めません: No such file or directory\n";
  QTest::newRow("window, broken library")
      << "bin" << true << window << none << 78
      << "Tavrin: 設定画面を表示できません: 画面のライブラリを読み込めません: "
         "@/bin/libtavrin-qt.so: ";
  // Installed beside PREFIX/bin: found there; its own probe then finds no
  // display under offscreen.
  QTest::newRow("window, installed library, offscreen")
      << "lib/tavrin/window" << false << window
      << QStringList{"QT_QPA_PLATFORM=offscreen"} << 78
      << "Tavrin: 設定画面を表示できません: "
         "ディスプレイに接続できません。\n";
}

// A copy of the program in a folder of its own, with the library put in one
// of its places, broken, or missing.
void tst_WindowLibrary::placesOfTheLibrary() {
  QFETCH(QString, library);
  QFETCH(bool, broken);
  QFETCH(QStringList, arguments);
  QFETCH(QStringList, environment);
  QFETCH(int, status);
  QFETCH(QString, err);
  QTemporaryDir prefix;
  QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("bin")));
  const QString program = prefix.filePath(QStringLiteral("bin/tavrin"));
  QVERIFY(QFile::copy(kProgram, program));
  if (!library.isEmpty()) {
    QVERIFY(QDir(prefix.path()).mkpath(library));
    const QString placed =
        prefix.filePath(library + QStringLiteral("/libtavrin-qt.so"));
    if (broken) {
      QFile file(placed);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write("not a shared object\n");
    } else {
      QVERIFY(QFile::copy(kLibrary, placed));
    }
  }
  Started tavrin(program, arguments, environment);
  QVERIFY(tavrin.process.waitForFinished(60000));
  QCOMPARE(tavrin.process.exitStatus(), QProcess::NormalExit);
  QCOMPARE(tavrin.process.exitCode(), status);
  const QString written =
      QString::fromUtf8(tavrin.process.readAllStandardError());
  err.replace(QLatin1Char('@'), prefix.path());
  if (err.endsWith(QLatin1Char('\n'))) {
    QCOMPARE(written, err);
  } else {
    QVERIFY2(written.startsWith(err), qPrintable(written));
  }
  QCOMPARE(tavrin.Settings(), QString());
}

QTEST_GUILESS_MAIN(tst_WindowLibrary)
#include "window_library_qt_test.moc"
