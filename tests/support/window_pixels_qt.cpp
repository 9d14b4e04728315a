#include "tests/support/window_pixels_qt.h"

#include <QHash>
#include <algorithm>
#include <cmath>

namespace tavrin::test {
namespace {

double Channel(double value) {
  const double c = value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(const QColor& colour) {
  return 0.2126 * Channel(colour.red()) + 0.7152 * Channel(colour.green()) +
         0.0722 * Channel(colour.blue());
}

}  // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
  const double la = Luminance(a);
  const double lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

DrawnText MeasureText(const QImage& image, const QRect& region) {
  const QRect area = region.intersected(image.rect());
  DrawnText text;
  if (area.isEmpty()) return text;
  QHash<QRgb, int> counts;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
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
  const double count = std::max(1, area.width() * area.height());
  return QColor(qRound(red / count), qRound(green / count),
                qRound(blue / count));
}

}  // namespace tavrin::test
