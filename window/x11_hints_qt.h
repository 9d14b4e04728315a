// The window-manager hints of a fixed-size window on X11, which Qt does not
// give the way the window needs. Qt only; not for core code.
#ifndef TAVRIN_WINDOW_X11_HINTS_QT_H_
#define TAVRIN_WINDOW_X11_HINTS_QT_H_

class QWindow;

namespace tavrin {

// On the xcb platform, replaces the window's Motif hints (_MOTIF_WM_HINTS),
// in which Qt always allows resizing, by: functions move and close,
// decorations border, title and window menu; no resize, minimize or
// maximize. Call before the window is mapped (showEvent) so the window
// manager reads them when it takes the window. Elsewhere does nothing.
void SetFixedWindowHints(QWindow* window);

}  // namespace tavrin

#endif  // TAVRIN_WINDOW_X11_HINTS_QT_H_
