/*
 * Picks the font families for the program's text by asking fontconfig, then sets the font, icon
 * and Qt translations on the application. SetUpJapaneseUi gets its font from WithJapaneseFamily,
 * which puts the list made by JapaneseUiFamilies in front of the base font's own. That list starts
 * from a Japanese face, swaps in its proportional sibling when one is installed, and gains a Latin
 * face in front when the glyph test takes the backslash for a yen sign. A failed search is passed
 * on as an empty name or list, and an empty list leaves the base font unchanged.
 */
#include "window/japanese_ui_qt.h"

#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QLibraryInfo>
#include <QLocale>
#include <QRawFont>
#include <QRegularExpression>
#include <QTranslator>
#include <memory>

namespace tavrin {
namespace {

struct PatternDeleter {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct FontSetDeleter {
  void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};
struct ObjectSetDeleter {
  void operator()(FcObjectSet* set) const { FcObjectSetDestroy(set); }
};

QString FamilyOf(FcPattern* font) {
  FcChar8* family = nullptr;
  if (FcPatternGetString(font, FC_FAMILY, 0, &family) != FcResultMatch) {
    return {};
  }
  // The string belongs to the pattern, so it is copied here and the result outlives the font set.
  return QString::fromUtf8(reinterpret_cast<const char*>(family));
}

bool CoversJapanese(FcPattern* font) {
  FcLangSet* languages = nullptr;
  if (FcPatternGetLangSet(font, FC_LANG, 0, &languages) != FcResultMatch) {
    return false;
  }
  // Only an exact "ja" entry counts; a match by territory or a different language is turned down.
  return FcLangSetHasLang(languages, reinterpret_cast<const FcChar8*>("ja")) ==
         FcLangEqual;
}

// The installed faces in the order fontconfig would use them for `wanted`
// (a pattern such as "sans-serif:lang=ja"), after the user's and the
// system's substitutions; null when fontconfig cannot say.
std::unique_ptr<FcFontSet, FontSetDeleter> SortedFaces(const char* wanted) {
  if (!FcInit()) return nullptr;
  std::unique_ptr<FcPattern, PatternDeleter> pattern(
      FcNameParse(reinterpret_cast<const FcChar8*>(wanted)));
  if (!pattern) return nullptr;
  // The configuration's rules go first and the defaults then fill in what is still unset;
  // FcFontSort expects both to have run.
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  // FcTrue trims the list: a face that adds no characters to those before it is left out.
  return std::unique_ptr<FcFontSet, FontSetDeleter>(
      FcFontSort(nullptr, pattern.get(), FcTrue, nullptr, &result));
}

}  // namespace

bool IsNonJapaneseCjkFamily(const QString& family) {
  // Pan-CJK families name their region last (Noto Sans CJK SC, Source Han
  // Sans TW, Noto Sans TC); the rest are Chinese faces by name.
  static const QRegularExpression kOtherForms(
      QStringLiteral("\\s(SC|TC|HK|KR|CN|TW)$|^Droid Sans Fallback|"
                     "^WenQuanYi|^AR PL|^(UnDotum|UnBatang|Baekmuk|Nanum)"),
      QRegularExpression::CaseInsensitiveOption);
  return kOtherForms.match(family).hasMatch();
}

QString JapaneseFontFamily() {
  std::unique_ptr<FcFontSet, FontSetDeleter> sorted =
      SortedFaces("sans-serif:lang=ja");
  if (!sorted) return {};
  // The first face of other glyph forms, kept in case nothing better follows. With "Noto Sans CJK
  // SC" sorted before "IPAGothic" the loop goes on and returns "IPAGothic"; with only the former
  // it returns that.
  QString fallback;
  for (int i = 0; i < sorted->nfont; ++i) {
    FcPattern* font = sorted->fonts[i];
    if (!CoversJapanese(font)) continue;
    const QString family = FamilyOf(font);
    if (family.isEmpty()) continue;
    if (!IsNonJapaneseCjkFamily(family)) return family;
    if (fallback.isEmpty()) fallback = family;
  }
  return fallback;
}

QString ProportionalSibling(const QString& family) {
  // IPAGothic / IPAPGothic, VL Gothic / VL PGothic, TakaoGothic /
  // TakaoPGothic: the proportional face comes in the same package, named
  // with a P before its last word.
  static const QRegularExpression kLastWord(
      QStringLiteral("^(.*\\S)( ?)(Gothic|Mincho)$"));
  // "VL Gothic" splits into "VL", a space and "Gothic", giving "VL PGothic". "VL PGothic" itself
  // splits into "VL P" and "Gothic"; the P at the end of the first part shows it is already
  // proportional, so there is no sibling.
  const QRegularExpressionMatch match = kLastWord.match(family);
  if (!match.hasMatch() || match.captured(1).endsWith(QLatin1Char('P'))) {
    return {};
  }
  const QString sibling = match.captured(1) + match.captured(2) +
                          QLatin1Char('P') + match.captured(3);
  if (!FcInit()) return {};
  std::unique_ptr<FcPattern, PatternDeleter> pattern(FcPatternCreate());
  FcPatternAddString(
      pattern.get(), FC_FAMILY,
      reinterpret_cast<const FcChar8*>(sibling.toUtf8().constData()));
  // FC_LANG has to be asked for here, since the listed patterns carry only the named properties
  // and CoversJapanese reads that one.
  std::unique_ptr<FcObjectSet, ObjectSetDeleter> objects(
      FcObjectSetBuild(FC_FAMILY, FC_LANG, nullptr));
  std::unique_ptr<FcFontSet, FontSetDeleter> found(
      FcFontList(nullptr, pattern.get(), objects.get()));
  if (!found) return {};
  for (int i = 0; i < found->nfont; ++i) {
    if (CoversJapanese(found->fonts[i])) return sibling;
  }
  return {};
}

bool DrawsBackslashAsYen(const QString& family) {
  QFont font(family);
  font.setPixelSize(48);
  const QRawFont raw = QRawFont::fromFont(font);
  // Qt substitutes another face when the family is not installed; the name check keeps that face's
  // glyph from being judged instead.
  if (!raw.isValid() || raw.familyName() != family) return false;
  const QList<quint32> glyphs = raw.glyphIndexesForString(QStringLiteral("\\"));
  if (glyphs.isEmpty() || glyphs.front() == 0) return false;  // not drawn
  const QImage shape =
      raw.alphaMapForGlyph(glyphs.front(), QRawFont::PixelAntialiasing)
          .convertToFormat(QImage::Format_ARGB32);
  // A backslash leans: its ink in the top third lies well left of its ink
  // in the bottom third. A yen sign stands upright.
  auto centre = [&shape](int from, int to) {
    double sum = 0, weight = 0;
    for (int y = from; y < to; ++y) {
      for (int x = 0; x < shape.width(); ++x) {
        const int ink = qAlpha(shape.pixel(x, y));
        sum += double(ink) * x;
        weight += ink;
      }
    }
    return weight > 0 ? sum / weight : 0.0;
  };
  const int third = shape.height() / 3;
  if (third == 0) return false;
  // For a glyph 20 pixels wide the limit is 2. Ink centred at 4 in the top third and 15 in the
  // bottom one leans by 11, a backslash; centres of 10 and 10 lean by 0, a yen sign.
  const double lean =
      centre(shape.height() - third, shape.height()) - centre(0, third);
  return lean < 0.1 * shape.width();
}

QString LatinUiFamily() {
  std::unique_ptr<FcFontSet, FontSetDeleter> sorted =
      SortedFaces("sans-serif:lang=en");
  if (!sorted) return {};
  for (int i = 0; i < sorted->nfont; ++i) {
    FcPattern* font = sorted->fonts[i];
    // FcPatternGetInteger leaves this untouched when a face states no spacing, so such a face
    // counts as proportional.
    int spacing = FC_PROPORTIONAL;
    FcPatternGetInteger(font, FC_SPACING, 0, &spacing);
    if (CoversJapanese(font) || spacing != FC_PROPORTIONAL) continue;
    const QString family = FamilyOf(font);
    if (!family.isEmpty()) return family;
  }
  return {};
}

QStringList JapaneseUiFamilies() {
  const QString japanese = JapaneseFontFamily();
  if (japanese.isEmpty()) return {};
  const QString sibling = ProportionalSibling(japanese);
  const QString face = sibling.isEmpty() ? japanese : sibling;
  if (!DrawsBackslashAsYen(face)) return {face};
  const QString latin = LatinUiFamily();
  if (latin.isEmpty()) return {face};
  return {latin, face};
}

QFont WithJapaneseFamily(QFont base) {
  // Worked out on the first call and kept for the process, so that call must come after the
  // application exists, and fonts installed later are not noticed.
  static const QStringList chosen = JapaneseUiFamilies();
  if (chosen.isEmpty()) return base;
  QStringList families = base.families();
  if (families.isEmpty()) families << base.family();
  // Removed before being put in front, so no chosen family appears twice: {A, B} chosen over a
  // base of {C, A} gives {A, B, C}.
  for (const QString& family : chosen) families.removeAll(family);
  families = chosen + families;
  base.setFamilies(families);
  return base;
}

QIcon ProgramIcon() { return QIcon(QStringLiteral(":/tavrin/tavrin.png")); }

void SetUpJapaneseUi() {
  QApplication::setFont(WithJapaneseFamily(QApplication::font()));
  QApplication::setWindowIcon(ProgramIcon());
  if (QLocale::system().language() != QLocale::Japanese) return;
  // Owned by the application, which lives as long as the process.
  auto* translator = new QTranslator(qApp);
  if (translator->load(QStringLiteral("qtbase_ja"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(translator);
  }
}

}  // namespace tavrin
