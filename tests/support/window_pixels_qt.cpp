/*
 * Judges drawn text by its pixels, with one contrast formula deciding what counts as ink. TextCut
 * ties most of it together: it grabs a control with its text and again without, so that frames and
 * fills cancel out, then counts the pixels that differ and the rows they span. The yardstick is
 * the same text drawn by DrawFreely on a blank image at the same device pixel ratio. MeasureText
 * stands apart and needs a single image, telling text from background by how often each colour
 * occurs.
 */
#include "tests/support/window_pixels_qt.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontMetrics>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <algorithm>
#include <cmath>

#include "window/window_look_qt.h"

namespace tavrin::test {
namespace {

// Turns an sRGB channel of 0 to 255 into linear light from 0 to 1. Dark values take the straight
// segment: 10 is 0.039 of full scale and gives about 0.003, while 11, at 0.043, already takes the
// power curve.
double Channel(double value) {
  const double c = value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(const QColor& colour) {
  // The weights add up to 1, so white gives 1 and black 0.
  return 0.2126 * Channel(colour.red()) + 0.7152 * Channel(colour.green()) +
         0.0722 * Channel(colour.blue());
}

QString TextOf(QWidget* control) {
  if (auto* label = qobject_cast<QLabel*>(control)) return label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(control)) {
    return button->text();
  }
  if (auto* edit = qobject_cast<QLineEdit*>(control)) return edit->text();
  return {};
}

// Does nothing for a widget of another kind, just as TextOf gives a null string for one. A line
// edit emits textChanged here, so whatever listens to it sees TextCut empty the field and fill it
// again.
void SetTextOf(QWidget* control, const QString& text) {
  if (auto* label = qobject_cast<QLabel*>(control)) label->setText(text);
  if (auto* button = qobject_cast<QAbstractButton*>(control)) {
    button->setText(text);
  }
  if (auto* edit = qobject_cast<QLineEdit*>(control)) edit->setText(text);
}

// The ink text leaves drawn freely, nothing around it to cut it, and the
// rows it spans.
struct FreeInk {
  int pixels = 0;
  int rows = 0;
};

FreeInk DrawFreely(const QFont& font, const QString& text, const QColor& ink,
                   const QColor& background, qreal ratio) {
  const QFontMetrics metrics(font);
  const tavrin::TextReach reach = tavrin::ReachOf(font);
  // The margin of 20 on each side and the spare height leave room for glyphs that overhang their
  // advance or their line.
  const QSize size(metrics.horizontalAdvance(text) + 40,
                   reach.height() * 3 + 40);
  // In device pixels, as the window is drawn at a scale factor.
  QImage blank(size * ratio, QImage::Format_RGB32);
  // With the ratio set, the painter's coordinates and the font size stay logical. At 1.5 a 100 by
  // 80 drawing fills 150 by 120 pixels, which keeps its ink count comparable with a grab of the
  // control.
  blank.setDevicePixelRatio(ratio);
  blank.fill(background);
  QImage image = blank.copy();
  QPainter painter(&image);
  painter.setFont(font);
  painter.setPen(ink);
  painter.drawText(QPoint(20, 20 + reach.ascent), text);
  painter.end();
  return {InkAdded(image, blank), InkRows(image, blank)};
}

}  // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
  const double la = Luminance(a);
  const double lb = Luminance(b);
  // Larger over smaller makes the order of the arguments irrelevant, and the 0.05 keeps black from
  // dividing by zero: white on black is 1.05 / 0.05 = 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

DrawnText MeasureText(const QImage& image, const QRect& region) {
  const QRect area = region.intersected(image.rect());
  DrawnText text;
  if (area.isEmpty()) return text;
  QHash<QRgb, int> counts;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      // Alpha is forced to opaque so that pixels differing in nothing but alpha count as one
      // colour.
      ++counts[image.pixel(x, y) | 0xff000000u];
    }
  }
  QRgb most = 0;
  int most_count = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > most_count) {
      most = it.key();
      most_count = it.value();
    }
  }
  text.background = QColor(most);
  text.ink = text.background;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    const double ratio = ContrastRatio(QColor(it.key()), text.background);
    // The ratio starts at 1, which the background scores against itself, so a region of one colour
    // keeps its background as the ink.
    if (ratio > text.ratio) {
      text.ratio = ratio;
      text.ink = QColor(it.key());
    }
  }
  return text;
}

int InkAdded(const QImage& with, const QImage& without) {
  int ink = 0;
  const QRect area = with.rect().intersected(without.rect());
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      // The comparison adds 0 or 1. On white, a grey of 128 has a contrast of about 3.9 and
      // counts; a grey of 188, at about 1.9, does not.
      ink += ContrastRatio(QColor(with.pixel(x, y)),
                           QColor(without.pixel(x, y))) > 2.0;
    }
  }
  return ink;
}

int InkRows(const QImage& with, const QImage& without) {
  int first = -1;
  int last = -1;
  const QRect area = with.rect().intersected(without.rect());
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (ContrastRatio(QColor(with.pixel(x, y)), QColor(without.pixel(x, y))) >
          2.0) {
        if (first < 0) first = y;
        last = y;
        break;
      }
    }
  }
  // Blank rows between the first and last ink are included: ink in rows 5 and 9 alone gives 5. No
  // ink gives 0.
  return first < 0 ? 0 : last - first + 1;
}

QColor MeanColour(const QImage& image, const QRect& region) {
  const QRect area = region.intersected(image.rect());
  double red = 0, green = 0, blue = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor colour(image.pixel(x, y));
      red += colour.red();
      green += colour.green();
      blue += colour.blue();
    }
  }
  // An empty area leaves the sums at zero, and the divisor of at least 1 then makes the result
  // black.
  const double count = std::max(1, area.width() * area.height());
  return QColor(qRound(red / count), qRound(green / count),
                qRound(blue / count));
}

QRect TextArea(QWidget* control) {
  if (auto* edit = qobject_cast<QLineEdit*>(control)) {
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->rect();
    // initFrom does not fill in the frame width, which the style takes off the rectangle to reach
    // the contents.
    option.lineWidth =
        edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
    return edit->style()->subElementRect(QStyle::SE_LineEditContents, &option,
                                         edit);
  }
  if (auto* box = qobject_cast<QCheckBox*>(control)) {
    QStyleOptionButton option;
    option.initFrom(box);
    option.rect = box->rect();
    option.text = box->text();
    return box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option,
                                        box);
  }
  if (auto* button = qobject_cast<QPushButton*>(control)) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.rect = button->rect();
    return button->style()->subElementRect(QStyle::SE_PushButtonContents,
                                           &option, button);
  }
  return control->rect();
}

QString TextCut(QWidget* control) {
  const QString text = TextOf(control);
  const bool field = qobject_cast<QLineEdit*>(control) != nullptr;
  const QColor ink =
      control->palette().color(field ? QPalette::Text : QPalette::WindowText);
  const QImage with = control->grab().toImage();
  // Emptying the text rather than hiding the control keeps its border and indicator in both grabs,
  // so they do not count as ink.
  SetTextOf(control, QString());
  const QImage without = control->grab().toImage();
  SetTextOf(control, text);
  // What the text is drawn on (a button's face is lighter than the form).
  const QColor background = MeanColour(without, TextArea(control));
  const int drawn = InkAdded(with, without);
  const int rows = InkRows(with, without);
  const FreeInk free = DrawFreely(control->font(), text, ink, background,
                                  with.devicePixelRatio());
  // Anti-aliasing at another sub-pixel offset may add ink, never take a
  // twentieth of it away; a cut takes whole rows.
  if (free.pixels > 0 && drawn >= free.pixels - free.pixels / 20 - 2 &&
      rows >= free.rows) {
    // With 400 free ink pixels the control needs 400 - 20 - 2 = 378; with 10, integer division
    // takes nothing off and 8 are enough.
    return {};
  }
  // Also reached when the free drawing has no ink, as with an empty text: a control with nothing
  // to measure is reported, not passed.
  return QStringLiteral(
             "%1: %2 of %3 ink pixels in %4 of %5 rows drawn, "
             "%6 px tall")
      .arg(control->objectName())
      .arg(drawn)
      .arg(free.pixels)
      .arg(rows)
      .arg(free.rows)
      .arg(control->height());
}

}  // namespace tavrin::test
