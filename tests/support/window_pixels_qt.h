// Reading what a window test drew: the contrast of text against its
// background, measured from the pixels, and whether a control's text was
// drawn whole. Qt only; for the window tests.
#ifndef TAVRIN_TESTS_SUPPORT_WINDOW_PIXELS_QT_H_
#define TAVRIN_TESTS_SUPPORT_WINDOW_PIXELS_QT_H_

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>

class QWidget;

namespace tavrin::test {

// The WCAG 2 contrast ratio of two colours, from 1 (the same) to 21
// (black and white).
double ContrastRatio(const QColor& a, const QColor& b);

// A text's colours as drawn: the background is the most common colour of
// the region, the ink the pixel that stands out from it the most (the core
// of a stroke, not its anti-aliased edge), ratio their contrast. An empty
// region, or one of one colour, has ratio 1.
struct DrawnText {
  QColor background;
  QColor ink;
  double ratio = 1.0;
};
DrawnText MeasureText(const QImage& image, const QRect& region);

// The pixels where with (a control drawn with its text) stands out from
// without (the same control drawn without it, so the same background
// pixel by pixel) by more than 2:1: the ink the text left, faint
// anti-aliased edges left out. The images are the same size.
int InkAdded(const QImage& with, const QImage& without);

// How many rows that ink spans, top to bottom: a text cut at the top or
// the bottom (the tails of g, j, p, q, y) spans fewer than drawn freely.
int InkRows(const QImage& with, const QImage& without);

// The mean colour of region: the background a text stands on, for a face
// that is not flat (a button's gradient).
QColor MeanColour(const QImage& image, const QRect& region);

// Where a label, check box, push button or line edit draws its text, in
// its own coordinates.
QRect TextArea(QWidget* control);

// Empty when control's text (a caption, or a field's line) leaves as much
// ink and spans as many rows as the same text drawn freely in its font:
// nothing of it is cut. Else what was lost, naming the control. Draws the
// control twice, with and without its text, and puts the text back.
QString TextCut(QWidget* control);

}  // namespace tavrin::test

#endif  // TAVRIN_TESTS_SUPPORT_WINDOW_PIXELS_QT_H_
