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

// base with the Japanese family in front of its own, so Japanese text and
// the Latin text beside it come from one Japanese face.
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
