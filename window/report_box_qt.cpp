#include "window/report_box_qt.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QScreen>
#include <QString>
#include <QStringList>
#include <algorithm>

#include "common/printable.h"
#include "window/display.h"
#include "window/japanese_ui_qt.h"
#include "window/report_box.h"

namespace tavrin {
namespace {

// A process that already runs Qt on an invisible platform (a test under
// offscreen) must not wait on a box nobody can press.
bool PlatformIsVisible() {
  const QString name = QGuiApplication::platformName();
  return name != QLatin1String("offscreen") &&
         name != QLatin1String("minimal") &&
         name != QLatin1String("minimalegl");
}

// The widest line the box's text is fitted to; QMessageBox itself keeps
// its labels within about this.
constexpr int kLineWidth = 420;
// A word wider than the box may take this many lines; a longer one loses
// its middle.
constexpr int kMaxWordLines = 8;
// A text of more lines loses the lines in its middle.
constexpr int kMaxLines = 24;
constexpr QChar kBreak(0x200B);  // zero width space: a break opportunity
constexpr QChar kEllipsis(0x2026);

// word with a break opportunity wherever a line of width would end, so the
// label wraps it instead of growing to its length; never inside a
// surrogate pair.
QString Breakable(const QString& word, const QFontMetrics& metrics, int width) {
  QString out;
  int line = 0;
  for (qsizetype i = 0; i < word.size(); ++i) {
    const qsizetype length = word.at(i).isHighSurrogate() ? 2 : 1;
    const QString character = word.mid(i, length);
    const int advance = metrics.horizontalAdvance(character);
    if (line > 0 && line + advance > width) {
      out += kBreak;
      line = 0;
    }
    out += character;
    line += advance;
    i += length - 1;
  }
  return out;
}

// One line of the text fitted to width: each word too wide for a line
// wraps, and one too wide for kMaxWordLines lines keeps its start and its
// end (the domain of an address, the name of a file) around an ellipsis.
QString FitLine(const QString& line, const QFontMetrics& metrics, int width) {
  static const QRegularExpression kSpaces(QStringLiteral("(\\s+)"));
  QString out;
  qsizetype at = 0;
  auto fit = [&](const QString& word) {
    if (metrics.horizontalAdvance(word) <= width) return word;
    QString kept = word;
    if (metrics.horizontalAdvance(word) > width * kMaxWordLines) {
      kept = metrics.elidedText(word, Qt::ElideMiddle,
                                width * kMaxWordLines - width / 2);
    }
    return Breakable(kept, metrics, width);
  };
  for (QRegularExpressionMatchIterator it = kSpaces.globalMatch(line);
       it.hasNext();) {
    const QRegularExpressionMatch space = it.next();
    out += fit(line.mid(at, space.capturedStart() - at)) + space.captured();
    at = space.capturedEnd();
  }
  return out + fit(line.mid(at));
}

}  // namespace

QString FitTextToBox(const QString& text, const QFontMetrics& metrics,
                     int width) {
  QStringList lines = text.split(QLatin1Char('\n'));
  if (lines.size() > kMaxLines) {
    const qsizetype tail = kMaxLines / 2 - 1;
    lines = lines.mid(0, kMaxLines / 2) + QStringList{QString(kEllipsis)} +
            lines.mid(lines.size() - tail);
  }
  for (QString& line : lines) line = FitLine(line, metrics, width);
  return lines.join(QLatin1Char('\n'));
}

std::unique_ptr<QMessageBox> MakeErrorBox(const std::string& text,
                                          const std::string& detail) {
  auto box = std::make_unique<QMessageBox>();
  box->setIcon(QMessageBox::Critical);
  box->setWindowTitle(QStringLiteral("Tavrin"));
  // The same Japanese face and icon as the settings window, also when the
  // application was not made by the program's own start (tests).
  box->setWindowIcon(ProgramIcon());
  box->setFont(WithJapaneseFamily(box->font()));
  // Server replies carry "<address>" and must never be read as markup.
  box->setTextFormat(Qt::PlainText);
  // Control characters from a mail file or a server are shown as "?" here
  // as on a terminal. A long word (a 261-character address) wraps or
  // loses its middle, and a long text its middle lines, so the box never
  // grows past the screen and the end that tells which one stays in view.
  const QFontMetrics metrics(box->font());
  const QScreen* screen = QGuiApplication::primaryScreen();
  const int width =
      std::min(kLineWidth,
               screen ? screen->availableGeometry().width() / 2 : kLineWidth);
  box->setText(
      FitTextToBox(QString::fromStdString(Printable(text)), metrics, width));
  if (!detail.empty()) {
    box->setInformativeText(FitTextToBox(
        QString::fromStdString(Printable(detail)), metrics, width));
    if (auto* label = box->findChild<QLabel*>(
            QStringLiteral("qt_msgbox_informativelabel"))) {
      label->setTextFormat(Qt::PlainText);
    }
  }
  box->setStandardButtons(QMessageBox::Ok);
  box->setDefaultButton(QMessageBox::Ok);
  box->setWindowModality(Qt::ApplicationModal);
  return box;
}

void MessageBoxReporter::Report(const std::string& text,
                                const std::string& detail) {
  if (!EnsureGuiApplication() || !PlatformIsVisible()) {
    fallback_.Report(text, detail);
    return;
  }
  MakeErrorBox(text, detail)->exec();
}

void MessageBoxReporter::Inform(const std::string& text,
                                const std::string& detail) {
  if (!EnsureGuiApplication() || !PlatformIsVisible()) return;
  std::unique_ptr<QMessageBox> box = MakeErrorBox(text, detail);
  box->setIcon(QMessageBox::Information);
  box->exec();
}

}  // namespace tavrin
