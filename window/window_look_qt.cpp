/*
 * Supplies a fixed palette and measures how large a control must be for its text to be drawn
 * whole. NeededSize takes the widget's current size and font, gets the tallest reach of the font's
 * families from ReachOf, and compares it with the room the widget's style leaves for text. It only
 * measures: nothing here resizes a widget, so applying the result is up to the caller.
 */
#include "window/window_look_qt.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <algorithm>

namespace tavrin {
namespace {

// The room a check box or push button gives its caption inside its box.
QRect ButtonContents(const QAbstractButton* button, QStyle::SubElement part,
                     QSize size) {
  // The option is filled by hand so the style can be asked about a given size; the frame and the
  // check mark it sets aside are already out of the returned rectangle.
  QStyleOptionButton option;
  option.initFrom(button);
  option.rect = QRect(QPoint(0, 0), size);
  option.text = button->text();
  option.icon = button->icon();
  option.iconSize = button->iconSize();
  return button->style()->subElementRect(part, &option, button);
}

// The first height from size.height() up at which a line edit draws its
// line whole. It centres a line of its primary face's height in its
// contents and keeps that face's baseline, so a taller fallback face
// reaches past the centred line above and below.
int LineEditHeight(const QLineEdit* edit, QSize size) {
  const QFontMetrics primary(edit->font());
  const TextReach reach = ReachOf(edit->font());
  QStyleOptionFrame option;
  option.initFrom(edit);
  option.lineWidth = edit->hasFrame()
                         ? edit->style()->pixelMetric(
                               QStyle::PM_DefaultFrameWidth, &option, edit)
                         : 0;
  // Tried pixel by pixel, because the style decides how the contents rectangle follows the height.
  // The limit of 200 steps ends the search even if no height fits, and the starting height is then
  // returned.
  for (int height = size.height(); height < size.height() + 200; ++height) {
    option.rect = QRect(0, 0, size.width(), height);
    const QRect r = edit->style()->subElementRect(QStyle::SE_LineEditContents,
                                                  &option, edit);
    // With contents at y 3 and 20 high, a primary height of 14 and ascent of 11, top is 3 + 7 / 2
    // = 6 and the baseline 17. A reach of 15 above ends at 2, outside the contents; one pixel more
    // height gives top 7, baseline 18 and an upper end of 3, which fits.
    const int top = r.y() + (r.height() - primary.height() + 1) / 2;
    const int baseline = top + primary.ascent();
    if (baseline - reach.ascent >= r.y() &&
        baseline + reach.descent <= r.y() + r.height()) {
      return height;
    }
  }
  return size.height();
}

}  // namespace

QPalette DesignPalette() {
  const QColor grey(192, 192, 192);
  const QColor white(255, 255, 255);
  const QColor black(0, 0, 0);
  const QColor dark_grey(128, 128, 128);
  // The arguments are, in order: window text, button, light, dark, mid, text, bright text, base
  // and window.
  QPalette palette(black, grey, white, dark_grey, QColor(160, 160, 160), black,
                   white, white, grey);
  // Disabled is left out because its text and highlight roles are set apart below; the constructor
  // has already filled all three groups with the shared colours.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::ButtonText, black);
    palette.setColor(group, QPalette::Midlight, QColor(223, 223, 223));
    palette.setColor(group, QPalette::Shadow, black);
    palette.setColor(group, QPalette::Highlight, QColor(0, 0, 128));
    palette.setColor(group, QPalette::HighlightedText, white);
    palette.setColor(group, QPalette::AlternateBase, grey);
    palette.setColor(group, QPalette::ToolTipBase, QColor(255, 255, 225));
    palette.setColor(group, QPalette::ToolTipText, black);
    palette.setColor(group, QPalette::PlaceholderText, dark_grey);
    palette.setColor(group, QPalette::Link, QColor(0, 0, 255));
    palette.setColor(group, QPalette::LinkVisited, QColor(128, 0, 128));
  }
  // Greyed text, as the classic toolkit draws it: dark grey with a white
  // emboss.
  for (QPalette::ColorRole role :
       {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, dark_grey);
  }
  palette.setColor(QPalette::Disabled, QPalette::Base, grey);
  palette.setColor(QPalette::Disabled, QPalette::Highlight, dark_grey);
  palette.setColor(QPalette::Disabled, QPalette::HighlightedText, white);
  return palette;
}

TextReach ReachOf(const QFont& font) {
  // A font set up with a single family may have an empty list, and the loop would then leave the
  // reach at zero.
  QStringList families = font.families();
  if (families.isEmpty()) families << font.family();
  TextReach reach;
  for (const QString& family : families) {
    QFont face = font;
    // Narrowed to one family, since the metrics of the whole list would describe just its primary
    // face.
    face.setFamilies({family});
    const QFontMetrics metrics(face);
    reach.ascent = std::max(reach.ascent, metrics.ascent());
    reach.descent = std::max(reach.descent, metrics.descent());
  }
  return reach;
}

QSize NeededSize(const QWidget* widget) {
  const QSize size = widget->size();
  const TextReach reach = ReachOf(widget->font());
  if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) {
    return QSize(size.width(), LineEditHeight(edit, size));
  }
  if (const auto* box = qobject_cast<const QCheckBox*>(widget)) {
    // The shortfall is added to the full height, keeping the style's margins: a reach of 18 in a
    // text area 14 high makes the box 4 pixels taller. The width comes from the size hint, which
    // counts the check mark too.
    const QRect text = ButtonContents(box, QStyle::SE_CheckBoxContents, size);
    return QSize(std::max(size.width(), box->sizeHint().width()),
                 size.height() + std::max(0, reach.height() - text.height()));
  }
  if (const auto* button = qobject_cast<const QPushButton*>(widget)) {
    const QRect text =
        ButtonContents(button, QStyle::SE_PushButtonContents, size);
    const int advance =
        QFontMetrics(button->font()).horizontalAdvance(button->text());
    // Width grows by the caption's shortfall in the same way, so a caption that already fits adds
    // nothing.
    return QSize(size.width() + std::max(0, advance - text.width()),
                 size.height() + std::max(0, reach.height() - text.height()));
  }
  if (const auto* label = qobject_cast<const QLabel*>(widget)) {
    // A label without text asks for no room, the same empty size as an unhandled widget, so
    // callers must not take it as a size to apply.
    if (label->text().isEmpty()) return {};
    const int advance =
        QFontMetrics(label->font()).horizontalAdvance(label->text());
    return QSize(std::max(size.width(), advance),
                 std::max(size.height(), reach.height()));
  }
  return {};
}

}  // namespace tavrin
