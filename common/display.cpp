/*
 * Reports no display and no application object, without touching Qt.
 */
#include "common/display.h"

namespace tavrin {

bool DisplayAvailable() { return false; }

bool EnsureGuiApplication() { return false; }

}  // namespace tavrin
