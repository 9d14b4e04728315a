// Reading the three encodings of JIS X 0208 text that mail files come in:
// Shift_JIS (CP932), EUC-JP and ISO-2022-JP ("JIS").
#ifndef TAVRIN_MAILFILE_JIS_TEXT_H_
#define TAVRIN_MAILFILE_JIS_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// What reading bytes as EUC-JP found.
struct EucJpReading {
  std::size_t bad = 0;         // octets that are part of no character
  std::size_t characters = 0;  // characters beyond ASCII that were read
  std::size_t kana = 0;        // of them, hiragana and katakana (JIS X 0208
                               // rows 4 and 5)
};

// Reads bytes as EUC-JP: ASCII, JIS X 0208 (two octets A1-FE), half-width
// katakana (8E A1-DF) and JIS X 0212 (8F and two octets A1-FE). The
// characters are those of glibc's EUC-JP decoder, and where that has none,
// row 13 and rows 89 to 92 are read as CP932 has them (①, ㈱, the
// NEC-selected IBM kanji), as Windows tools write EUC-JP. An octet that
// starts no character (a C1 octet 80-8D or 90-A0, FF, a lead without its
// trail) is one undecodable octet; a well-formed code that has no character
// is as many undecodable octets as it is long. When out is given, the text
// is appended to it in UTF-8, each undecodable run of a character or octet
// as one U+FFFD; when offsets is given, the offset of each undecodable
// octet is appended to it. Never fails.
// With stop_after_bad, the reading stops once it has found more undecodable
// octets than that: a reading that cannot win is not read to its end.
EucJpReading ReadEucJp(std::string_view bytes, std::string* out,
                       std::vector<std::size_t>* offsets = nullptr,
                       std::size_t stop_after_bad = SIZE_MAX);

// Reads bytes as CP932 (Shift_JIS as Windows writes it) exactly as glibc's
// CP932 decoder does when each octet it refuses is skipped: an octet pair
// glibc reads as a character is that character, an octet it reads alone
// (ASCII, half-width katakana) is that one, and any other octet (80, A0,
// FD-FF, a lead octet without a second octet that makes a character) is one
// undecodable octet; the octet after it is read anew. Returns the number of
// undecodable octets; out and offsets and stop_after_bad as for ReadEucJp.
// Reads a table instead of calling iconv, about three times as fast.
std::size_t ReadCp932(std::string_view bytes, std::string* out,
                      std::vector<std::size_t>* offsets = nullptr,
                      std::size_t stop_after_bad = SIZE_MAX);

// The text of bytes in UTF-8 when bytes are ISO-2022-JP (RFC 1468, and the
// half-width katakana of JIS X 0201 that ISO-2022-JP-3 adds): octets below
// 0x80 only, at least one escape, every escape one of ESC ( B (ASCII),
// ESC ( J (JIS X 0201 Roman), ESC $ @ and ESC $ B (JIS X 0208), ESC ( I
// (half-width katakana), and every character of a double-byte or katakana
// run one that ReadEucJp reads. A line end returns to ASCII, as RFC 1468
// asks writers to do before it. Anything else (another escape, an
// undecodable code, an octet with the high bit set) gives nullopt: the
// bytes are not ISO-2022-JP and are left to the other readings.
std::optional<std::string> ReadIso2022Jp(std::string_view bytes);

// Whether bytes can be ISO-2022-JP at all: an escape comes before any
// octet with the high bit set, and none follows. UTF-8 and Shift_JIS text
// decides this at its first non-ASCII octet.
bool MayBeIso2022Jp(std::string_view bytes);

// ReadIso2022Jp without the check of MayBeIso2022Jp: appends the text of
// bytes, read from ASCII on, to out and returns true, or returns false
// (out then holds a part of the text) for anything ReadIso2022Jp refuses.
// A line end returns to ASCII, so bytes cut right after an LF read in
// parts, one after the other, as the whole would.
bool ReadIso2022JpPart(std::string_view bytes, std::string& out);

}  // namespace tavrin

#endif  // TAVRIN_MAILFILE_JIS_TEXT_H_
