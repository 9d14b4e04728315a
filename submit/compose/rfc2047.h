// RFC 2047 encoded words and folded header text (Subject, display names).
#ifndef TAVRIN_SUBMIT_COMPOSE_RFC2047_H_
#define TAVRIN_SUBMIT_COMPOSE_RFC2047_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

enum class WordCharset { kUtf8, kIso2022Jp };

// The longest encoded word RFC 2047 allows, in characters.
inline constexpr std::size_t kMaxEncodedWord = 75;
// The line length a folded header keeps to where it can, and the hard limit.
inline constexpr std::size_t kPreferredLine = 78;
inline constexpr std::size_t kMaxLine = 998;

// The MIME name of charset: "UTF-8" or "ISO-2022-JP".
const char* WordCharsetName(WordCharset charset);

// Returns utf8 with every control character (U+0000-U+001F, U+007F and
// U+0080-U+009F) replaced by a space, so that header text never holds a line
// break, a NUL or an escape.
std::string ReplaceControls(std::string_view utf8);

// Splits utf8 into B-encoded words ("=?UTF-8?B?...?=") of charset, each at
// most kMaxEncodedWord characters; the first one at most first_max where a
// word that short can end without base64 padding, since every word but the
// last ends on a multiple of three octets where it can. Each word holds
// whole characters, and an ISO-2022-JP word starts and ends in ASCII mode,
// so each decodes on its own. Decoded one after another (alone or joined)
// the words give back utf8.
// In UTF-8, a word that cannot end on whole base64 groups is Q-encoded
// instead of padded. Returns an empty list for empty text, and nullopt when
// charset is ISO-2022-JP and a character does not come back unchanged from
// it or a word would need padding in the middle. A byte that is not part of
// valid UTF-8 counts as one character.
std::optional<std::vector<std::string>> EncodeWords(
    std::string_view utf8, WordCharset charset,
    std::size_t first_max = kMaxEncodedWord);

// Appends the ISO-2022-JP form of utf8 to out; it starts and ends in ASCII
// mode. Returns false, with out holding partial output, when utf8 is not
// valid UTF-8 or holds a character ISO-2022-JP cannot carry so that it
// converts back to itself (ESC, SO and SI included, which would change the
// meaning of what follows). The double-byte table is read once from glibc's
// ISO-2022-JP decoder, so whatever is written decodes to the same text.
bool AppendIso2022Jp(std::string_view utf8, std::string& out);

// Builds one folded header field: "Name:" then tokens separated by a space,
// or by CR LF SP where the next token would take the line past
// kPreferredLine. A token is never split.
class HeaderFolder {
 public:
  explicit HeaderFolder(std::string_view name);

  // Appends token after a separator (a single space, or a fold).
  void Add(std::string_view token);

  // Appends unstructured text (a Subject): the text itself, folded at its
  // spaces, when it is ASCII, holds no "=?", no space at either end and no
  // word too long for a line; else encoded words. Control characters must
  // already be replaced. Returns false (and appends nothing) when charset
  // cannot hold the text.
  bool AddText(std::string_view utf8, WordCharset charset);

  // Appends a display name as a phrase: plain words when they are atoms, a
  // quoted string for other ASCII, encoded words for the rest. Returns false
  // (and appends nothing) when charset cannot hold the name.
  bool AddPhrase(std::string_view utf8, WordCharset charset);

  // The header value after "Name:" with the line break that ends it, ready
  // to be handed to a MIME library as raw header text.
  std::string RawValue() const;

  // The whole field: "Name:" followed by RawValue().
  std::string Field() const;

 private:
  bool AddEncoded(std::string_view utf8, WordCharset charset);
  std::size_t MaxToken() const;

  std::string name_;
  std::string value_;
  std::size_t column_;  // octets on the current line, "Name:" included
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_COMPOSE_RFC2047_H_
