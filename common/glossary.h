// The words every Japanese text of the program uses for its terms, and the
// two ways a text names the profile and explains a library's English text.
#ifndef TAVRIN_COMMON_GLOSSARY_H_
#define TAVRIN_COMMON_GLOSSARY_H_

#include <string>

namespace tavrin::glossary {

// A directory, as Windows and GNOME write it in Japanese: with the long
// vowel mark (never フォルダ).
inline constexpr char kFolder[] = "フォルダー";
// Signing on to the mail system or to an SMTP server (AUTH), and signing
// off. Never ログイン, also not for the server's user name.
inline constexpr char kLogOn[] = "ログオン";
inline constexpr char kLogOff[] = "ログオフ";
// What the user writes and sends: the mail file, the queued copy, the
// sent copy. Counted in 通.
inline constexpr char kMail[] = "メール";
// Only where SMTP's own unit is meant (DATA, the end of the message, SIZE);
// the user's mail is kMail. The program's own texts to the user are
// メッセージ too (メッセージボックス), as everywhere on the desktop.
inline constexpr char kSmtpMessage[] = "メッセージ";
// The user's settings file, mailprofile.ini, as a whole.
inline constexpr char kMailProfile[] = "メールプロファイル";
// A "[Mail]" part of an INI file. Never 節.
inline constexpr char kSection[] = "セクション";
// Handing mail on (to a server, a program or the outbox).
inline constexpr char kSend[] = "送信";
// The folder mail waits in until it is sent; kQueue is its list of waiting
// mail (the files under queue/).
inline constexpr char kOutbox[] = "送信箱";
inline constexpr char kQueue[] = "キュー";
// The desktop's password store.
inline constexpr char kKeyring[] = "鍵束 (Secret Service)";

// text followed by the profile's path as a sentence of its own, the way
// tavrin --check names it: "…できません。メールプロファイル: PATH". A text
// that does not end in "。" (a quoted server reply) is ended first. No "。"
// after the path, which would read as part of it.
std::string WithProfile(const std::string& sentence, const std::string& path);

// strerror(error), followed where a common cause is known by a Japanese
// hint after a Japanese comma: "Permission denied、ファイルとフォルダーの権限を
// 確かめてください". Made to stand inside parentheses or after a colon.
std::string SystemErrorText(int error);

}  // namespace tavrin::glossary

#endif  // TAVRIN_COMMON_GLOSSARY_H_
