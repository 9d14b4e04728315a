#include "window/japanese_ui_qt.h"

#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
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

QString FamilyOf(FcPattern* font) {
  FcChar8* family = nullptr;
  if (FcPatternGetString(font, FC_FAMILY, 0, &family) != FcResultMatch) {
    return {};
  }
  return QString::fromUtf8(reinterpret_cast<const char*>(family));
}

bool CoversJapanese(FcPattern* font) {
  FcLangSet* languages = nullptr;
  if (FcPatternGetLangSet(font, FC_LANG, 0, &languages) != FcResultMatch) {
    return false;
  }
  return FcLangSetHasLang(languages, reinterpret_cast<const FcChar8*>("ja")) ==
         FcLangEqual;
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
  if (!FcInit()) return {};
  std::unique_ptr<FcPattern, PatternDeleter> pattern(
      FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=ja")));
  if (!pattern) return {};
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcFontSet, FontSetDeleter> sorted(
      FcFontSort(nullptr, pattern.get(), FcTrue, nullptr, &result));
  if (!sorted) return {};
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

QFont WithJapaneseFamily(QFont base) {
  static const QString japanese = JapaneseFontFamily();
  if (japanese.isEmpty()) return base;
  QStringList families = base.families();
  if (families.isEmpty()) families << base.family();
  families.removeAll(japanese);
  families.prepend(japanese);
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
