// The look every window and message box of the program shares: the Japanese
// face fontconfig chooses, the program icon, and Qt's own Japanese texts
// under a Japanese locale. Qt only; not for core code.
#ifndef TAVRIN_COMMON_JAPANESE_UI_QT_H_
#define TAVRIN_COMMON_JAPANESE_UI_QT_H_

#include <QFont>
#include <QIcon>
#include <QString>
#include <QStringList>

namespace tavrin {

// The family fontconfig chooses for Japanese sans-serif text
// ("sans-serif:lang=ja"), in fontconfig's own order. A face of Chinese or
// Korean glyph forms (Droid Sans Fallback, Noto Sans CJK SC/TC/HK/KR) is
// passed over while a later one covers Japanese. Empty when no installed
// face covers Japanese.
QString JapaneseFontFamily();

// Whether family draws Han characters in Chinese or Korean forms, going by
// the names such faces are published under.
bool IsNonJapaneseCjkFamily(const QString& family);

// The proportional face of family's package ("IPAPGothic" for
// "IPAGothic", "VL PGothic" for "VL Gothic", "TakaoPGothic" for
// "TakaoGothic") when it is installed and covers Japanese, else empty.
QString ProportionalSibling(const QString& family);

// Whether family draws U+005C (a backslash) as a yen sign, as the faces
// made for JIS X 0201 (IPA, Takao) do. False when it has no glyph for it.
// Needs a QGuiApplication.
bool DrawsBackslashAsYen(const QString& family);

// The first proportional face fontconfig chooses for English sans-serif
// text that is not a Japanese face ("DejaVu Sans"); empty when none.
QString LatinUiFamily();

// The families the program sets its text in, first first: the Japanese
// face (JapaneseFontFamily), its proportional sibling when there is one,
// so Latin text is not fixed-pitch; and before it the Latin UI face when
// the Japanese face draws a backslash as a yen sign, so paths show their
// backslashes. Empty when no face covers Japanese. Needs a
// QGuiApplication.
QStringList JapaneseUiFamilies();

// base with JapaneseUiFamilies() in front of its own families.
QFont WithJapaneseFamily(QFont base);

// The program icon (32 x 32, 16 colours), for every window of the program.
QIcon ProgramIcon();

// Sets a new QApplication up for the program: the Japanese application font,
// the program icon as every window's icon, and, when the locale's language
// is Japanese, Qt's own translations (buttons, file dialog). Call once,
// right after the application is made.
void SetUpJapaneseUi();

}  // namespace tavrin

#endif  // TAVRIN_COMMON_JAPANESE_UI_QT_H_
