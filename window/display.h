// Whether a display can be had, and the process's one Qt application object.
// No Qt type appears here, so the core never depends on Qt.
#ifndef TAVRIN_COMMON_DISPLAY_H_
#define TAVRIN_COMMON_DISPLAY_H_

namespace tavrin {

// True when a window shown now would reach a person: an X server or Wayland
// compositor answers (probed without Qt, so an unreachable display can never
// make Qt abort). The offscreen and minimal platforms reach nobody.
bool DisplayAvailable();

// Creates the QApplication when none exists and a display is available.
// Returns true when one exists afterwards.
bool EnsureGuiApplication();

}  // namespace tavrin

#endif  // TAVRIN_COMMON_DISPLAY_H_
