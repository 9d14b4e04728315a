// The settings window's look that does not come from the theme: its whole
// palette, and the room each control's text needs in the face it is set
// in. Qt only; not for core code.
#ifndef TAVRIN_WINDOW_WINDOW_LOOK_QT_H_
#define TAVRIN_WINDOW_WINDOW_LOOK_QT_H_

#include <QFont>
#include <QPalette>
#include <QSize>

class QWidget;

namespace tavrin {

// The designed colours as one set, in every colour group: the light grey
// form (#C0C0C0) with black text, white fields, the etched rule's dark grey
// and white, and a navy highlight. Set whole, so no role is left to a theme
// whose colours would not go with the others (a dark theme's light text on
// the grey form).
QPalette DesignPalette();

// How far a line of text in font reaches above and below its baseline: the
// most of every face in the font's family list, since a line takes its
// height from the tallest face its characters come from.
struct TextReach {
  int ascent = 0;
  int descent = 0;
  int height() const { return ascent + descent; }
};
TextReach ReachOf(const QFont& font);

// The size a label, check box, push button or line edit needs so that its
// text (its caption, or for a line edit one line of its font) is drawn
// whole: at least its current size where that is enough. Other widgets
// need nothing (an empty size).
QSize NeededSize(const QWidget* widget);

}  // namespace tavrin

#endif  // TAVRIN_WINDOW_WINDOW_LOOK_QT_H_
