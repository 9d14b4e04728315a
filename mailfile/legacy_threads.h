// Reading a large CP932, EUC-JP or ISO-2022-JP file on a few threads into
// one text that is, octet for octet, the text of reading it on one.
#ifndef TAVRIN_MAILFILE_LEGACY_THREADS_H_
#define TAVRIN_MAILFILE_LEGACY_THREADS_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/line_text.h"
#include "mailfile/jis_text.h"

namespace tavrin {

// Files smaller than this are read on one thread: starting threads would
// cost more than they save.
inline constexpr std::size_t kThreadedReadFrom = std::size_t{8} << 20;

// Gives the kernel back the whole pages of a read-only file map that lie in
// [begin, end): they no longer count against the program's memory, and
// they would be read from the file again if they were touched again.
// Returns where the pages given back end (begin when there were none).
const char* GiveBackPages(const char* begin, const char* end);

// Where bytes are cut into at most `parts` parts for as many threads: each
// cut is right after an LF (no CP932 or EUC-JP character holds an LF
// octet, so the parts read as the whole would), in increasing order, with
// neither 0 nor bytes.size() among them. Fewer cuts where the file has
// fewer line ends; none without one.
std::vector<std::size_t> CutsAfterLineEnds(std::string_view bytes,
                                           std::size_t parts);

// Reads bytes as CP932, or as EUC-JP when eucjp is true, into out (which
// must be empty), on up to `threads` threads: the parts are read once to
// learn the size of their text, then again each into its own place in
// out, which the threads first touch side by side. out, offsets (each
// undecodable octet's offset, in order) and the result are exactly those
// of ReadEucJp / ReadCp932 over the whole of bytes (for CP932 the result
// holds only the undecodable octets). With give_back, bytes are a file
// map whose pages are given back behind each thread as it reads.
// May throw std::bad_alloc.
EucJpReading ReadOnThreads(bool eucjp, std::string_view bytes, bool give_back,
                           std::string& out, std::vector<std::size_t>* offsets,
                           unsigned threads);

// ReadIso2022Jp on up to `threads` threads, the same way (a line end
// returns to ASCII, so parts cut after an LF read as the whole would);
// give_back as for ReadOnThreads. Where the bytes turn out not to be
// ISO-2022-JP the pages given back come back from the file when the other
// readings touch them. May throw std::bad_alloc.
std::optional<std::string> ReadIso2022JpOnThreads(std::string_view bytes,
                                                  bool give_back,
                                                  unsigned threads);

// The character sets a large file may be read in a slice at a time.
enum class LegacyCode { kCp932, kEucJp, kIso2022Jp };

// One slice of a file read in code: its bytes, cut right after an LF (but
// the file's last), and the size and shape of their text.
struct DecodedSlice {
  std::string_view bytes;
  std::size_t size = 0;
  LineText::Shape shape;
};

// A file's text as the slices it is decoded from, in order.
struct SlicedText {
  LegacyCode code = LegacyCode::kCp932;
  std::vector<DecodedSlice> slices;
};

// Appends to text the text of bytes (a slice of a file, see
// SliceOnThreads) read in code. May throw std::bad_alloc.
void DecodeSlice(LegacyCode code, std::string_view bytes, std::string& text);

// Reads bytes in code on up to `threads` threads, as ReadOnThreads and
// ReadIso2022JpOnThreads do, but keeps no text: sliced gets the slices the
// parts were read in, whose texts joined (DecodeSlice of each, in order)
// are, octet for octet, the text of ReadOnThreads (ReadIso2022JpOnThreads
// for ISO-2022-JP). The result and offsets are those of ReadOnThreads;
// nullopt (sliced left alone) where the bytes are not ISO-2022-JP.
// give_back as for ReadOnThreads. May throw std::bad_alloc.
std::optional<EucJpReading> SliceOnThreads(LegacyCode code,
                                           std::string_view bytes,
                                           bool give_back, SlicedText& sliced,
                                           std::vector<std::size_t>* offsets,
                                           unsigned threads);

// The lines of the slices of sliced from the one numbered from on, decoded
// from file (the store whose bytes they lie in) each time they are walked
// (LineText::ForEachRun); a change of the file ends the run as file's own
// EndRunIfChanged does.
LineText SlicesText(std::shared_ptr<const TextStore> file,
                    const SlicedText& sliced, std::size_t from);

}  // namespace tavrin

#endif  // TAVRIN_MAILFILE_LEGACY_THREADS_H_
