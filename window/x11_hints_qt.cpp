/*
 * Tells the window manager, through a window property, that a window may be moved and closed but
 * not resized, minimised or maximised. It does nothing unless Qt runs on its xcb platform with a
 * live connection.
 */
#include "window/x11_hints_qt.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWindow>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tavrin {
namespace {

// The Motif window-manager hints, as window managers read them.
constexpr uint32_t kHintsFunctions = 1u << 0;
constexpr uint32_t kHintsDecorations = 1u << 1;
constexpr uint32_t kFunctionMove = 1u << 2;
constexpr uint32_t kFunctionClose = 1u << 5;
constexpr uint32_t kDecorationBorder = 1u << 1;
constexpr uint32_t kDecorationTitle = 1u << 3;
constexpr uint32_t kDecorationMenu = 1u << 4;

}  // namespace

void SetFixedWindowHints(QWindow* window) {
  if (window == nullptr ||
      QGuiApplication::platformName() != QLatin1String("xcb")) {
    return;
  }
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (connection == nullptr) return;
  static constexpr char kName[] = "_MOTIF_WM_HINTS";
  // Passing 0 creates the atom if no client has yet. Waiting for the reply is a round trip to the
  // server, and the reply is ours to free.
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection,
      xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(kName)),
                      kName),
      nullptr);
  if (reply == nullptr) return;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  // Only the flagged fields count, so the two zeros at the end are ignored.
  const uint32_t hints[5] = {
      kHintsFunctions | kHintsDecorations,
      kFunctionMove | kFunctionClose,
      kDecorationBorder | kDecorationTitle | kDecorationMenu,
      0,  // input mode
      0,  // status
  };
  // The property's type is the same atom as its name, and its data is five 32-bit items.
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE,
                      static_cast<xcb_window_t>(window->winId()), atom, atom,
                      32, 5, hints);
  // xcb buffers requests, so without this the change could sit unsent.
  xcb_flush(connection);
}

}  // namespace tavrin
