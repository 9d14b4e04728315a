#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "window/display.h"
#include "window/japanese_ui_qt.h"

namespace tavrin {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// How long an X server may take to answer before it counts as none: one
// that takes the connection and then says nothing (stopped, or a stale
// forwarding) must not hang a script that only has an error to report.
constexpr auto kXProbeTimeout = std::chrono::seconds(5);

// The probe's connection to the X server that answered, kept open until Qt
// has a connection of its own: an X server whose last client leaves resets
// itself and for a moment refuses new clients, so on a server with no other
// client (a bare Xvfb, a kiosk) closing the probe first could make Qt's own
// connection fail, and Qt then aborts the process.
xcb_connection_t* held_connection = nullptr;

void HoldConnection(xcb_connection_t* connection) {
  if (held_connection != nullptr) xcb_disconnect(held_connection);
  held_connection = connection;
}

bool XServerAnswers() {
  if (Env("DISPLAY").empty()) return false;
  // xcb_connect waits for the server's reply without a time limit, so it
  // runs on a thread of its own; one that never returns is left behind and
  // ends with the process, and one that returns too late closes what it
  // opened.
  struct Probe {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    bool abandoned = false;
    xcb_connection_t* connection = nullptr;  // open, when the server answered
  };
  auto probe = std::make_shared<Probe>();
  std::thread([probe] {
    // xcb_connect never returns null; an unreachable server gives a
    // connection in the error state, which still has to be freed.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(probe->mutex);
    if (xcb_connection_has_error(connection) != 0 || probe->abandoned) {
      xcb_disconnect(connection);
      connection = nullptr;
    }
    probe->done = true;
    probe->connection = connection;
    probe->answered.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(probe->mutex);
  if (!probe->answered.wait_for(lock, kXProbeTimeout,
                                [&] { return probe->done; })) {
    probe->abandoned = true;
    return false;
  }
  if (probe->connection == nullptr) return false;
  HoldConnection(probe->connection);
  return true;
}

// The compositor's socket as libwayland-client finds it: an absolute
// WAYLAND_DISPLAY is the path itself, anything else names a socket in
// XDG_RUNTIME_DIR.
std::string WaylandSocketPath() {
  std::string name = Env("WAYLAND_DISPLAY");
  if (name.empty()) return {};
  if (name[0] == '/') return name;
  std::string runtime = Env("XDG_RUNTIME_DIR");
  if (runtime.empty()) return {};
  return runtime + "/" + name;
}

bool WaylandAnswers() {
  std::string path = WaylandSocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return false;
  return ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address),
                   sizeof(address)) == 0;
}

bool WaylandPluginPresent() {
  QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                 QStringLiteral("/platforms"));
  return !platforms.entryList({QStringLiteral("libqwayland*.so")}, QDir::Files)
              .isEmpty();
}

// Whether one entry of QT_QPA_PLATFORM ("name" or "name:options") would put
// a window in front of a person. Platforms other than the ones probed here
// (eglfs, linuxfb, vnc) draw on a device of their own and are trusted.
bool PlatformReaches(const QString& entry) {
  const QString name = entry.section(QLatin1Char(':'), 0, 0).trimmed();
  if (name == QLatin1String("offscreen") || name == QLatin1String("minimal") ||
      name == QLatin1String("minimalegl")) {
    return false;
  }
  if (name == QLatin1String("xcb")) return XServerAnswers();
  if (name.startsWith(QLatin1String("wayland"))) return WaylandAnswers();
  return !name.isEmpty();
}

// The platform to ask Qt for when the user named none, or nullopt when no
// display answers.
std::optional<const char*> ProbeDefaultPlatform() {
  if (XServerAnswers()) return "xcb";
  if (WaylandAnswers() && WaylandPluginPresent()) return "wayland";
  return std::nullopt;
}

}  // namespace

bool DisplayAvailable() {
  const std::string requested = Env("QT_QPA_PLATFORM");
  if (!requested.empty()) {
    // Qt tries a ";"-separated list in order and takes the first that starts.
    const QStringList entries =
        QString::fromStdString(requested).split(QLatin1Char(';'));
    for (const QString& entry : entries) {
      if (PlatformReaches(entry)) return true;
    }
    return false;
  }
  std::optional<const char*> platform = ProbeDefaultPlatform();
  if (!platform) return false;
  // Pin the platform that answered, so Qt's own choice can never land on an
  // unreachable one and abort.
  ::setenv("QT_QPA_PLATFORM", *platform, 1);
  return true;
}

bool EnsureGuiApplication() {
  if (QCoreApplication::instance() != nullptr) {
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
  }
  if (!DisplayAvailable()) return false;
  // QApplication keeps references to argc and argv for its whole life.
  static int argc = 1;
  static char name[] = "tavrin";
  static char* argv[] = {name, nullptr};
  // Never destroyed: Qt's own globals are torn down before a static object
  // of ours would be, and ~QApplication then crashes at exit. The process
  // ends right after the window or the last box anyway.
  static QApplication* application = new QApplication(argc, argv);
  (void)application;
  HoldConnection(nullptr);  // Qt is connected now
  QApplication::setApplicationName(QStringLiteral("tavrin"));
  QGuiApplication::setDesktopFileName(QStringLiteral("tavrin"));
  SetUpJapaneseUi();
  return true;
}

}  // namespace tavrin
