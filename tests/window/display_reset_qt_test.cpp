// On an X server with no other client (run under tests/tools/with_xvfb.sh
// --reset-when-idle, as a bare Xvfb or a kiosk's server is), a server
// resets when its last client leaves and refuses new clients for a moment.
// The display probe keeps its connection until Qt has one of its own, so
// the server never resets between them: a root window property that
// another client sets and leaves behind after the probe is still there
// afterwards, and the application comes up.
#include <xcb/xcb.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "window/display.h"

namespace {

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection,
      xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)),
                      name),
      nullptr);
  const xcb_atom_t atom =
      reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return atom;
}

xcb_window_t Root(xcb_connection_t* connection) {
  return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

// Sets the root window's TAVRIN_RESET_CHECK to text on a connection of its
// own, then leaves.
bool SetMark(const std::string& text) {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return false;
  }
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, Root(connection),
                      Atom(connection, "TAVRIN_RESET_CHECK"), XCB_ATOM_STRING,
                      8, static_cast<uint32_t>(text.size()), text.data());
  // A round trip, so the property is set before the connection closes.
  std::free(xcb_get_input_focus_reply(
      connection, xcb_get_input_focus(connection), nullptr));
  xcb_disconnect(connection);
  return true;
}

// The root window's TAVRIN_RESET_CHECK, read on a connection of its own;
// empty when it is gone (the server reset) or no connection could be had.
std::string ReadMark() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  std::string text;
  if (xcb_connection_has_error(connection) == 0) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, Root(connection),
                         Atom(connection, "TAVRIN_RESET_CHECK"),
                         XCB_ATOM_STRING, 0, 64),
        nullptr);
    if (reply) {
      text.assign(
          static_cast<const char*>(xcb_get_property_value(reply)),
          static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
  }
  xcb_disconnect(connection);
  return text;
}

int Fail(const char* what) {
  std::fprintf(stderr, "display_reset_test: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  if (!tavrin::DisplayAvailable()) return Fail("no X server answered");
  if (!SetMark("kept")) return Fail("could not connect to set the mark");
  // Had the probe left, the mark's client was the last one, and the server
  // resets now, taking the root window's properties with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string mark = ReadMark();
  if (mark != "kept") {
    return Fail("the X server reset after the probe (the mark is gone)");
  }
  if (!tavrin::EnsureGuiApplication()) return Fail("no application");
  if (QApplication::platformName() != QStringLiteral("xcb")) {
    return Fail("the application is not on the X server");
  }
  std::puts("the probe's connection kept the server from resetting");
  return 0;
}
