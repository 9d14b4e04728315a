// The usage summary that tavrin --help prints, in English or in Japanese
// by the user's locale.
#ifndef TAVRIN_STARTUP_USAGE_H_
#define TAVRIN_STARTUP_USAGE_H_

namespace tavrin {

// True when the locale that the environment names for messages is Japanese
// ("ja", "ja_JP", "ja_JP.UTF-8", "ja_JP.eucJP@..."): LC_ALL when set, else
// LC_MESSAGES, else LANG, the POSIX order; an empty value counts as unset
// and any argument may be null. The variables are read as written, so a
// Japanese locale that the system has not generated still counts.
bool IsJapaneseMessageLocale(const char* lc_all, const char* lc_messages,
                             const char* lang);

// The usage summary, UTF-8, ending in a newline; static storage.
const char* UsageText(bool japanese);

}  // namespace tavrin

#endif  // TAVRIN_STARTUP_USAGE_H_
