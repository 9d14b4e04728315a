// Builds the outgoing message with GMime.
#include "submit/compose/message_compose.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "submit/compose/rfc2047.h"

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

namespace tavrin {

namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct ByteArrayUnref {
  void operator()(GByteArray* array) const { g_byte_array_unref(array); }
};
using ByteArrayPtr = std::unique_ptr<GByteArray, ByteArrayUnref>;

void InitGMime() {
  // GMime keeps process-wide tables; a static makes the first caller set
  // them up exactly once, even when threads race.
  static const bool initialized = [] {
    g_mime_init();
    return true;
  }();
  (void)initialized;
}

// The first octet below 14 in [p, end): a line end, a NUL or another
// control that the body's forms treat apart; end when there is none. Text
// runs between them are long, so they are scanned eight octets at a time.
inline const char* FindControl(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen octets at a time: an octet is below 14 when it equals its
  // unsigned minimum with 13.
  const __m128i thirteen = _mm_set1_epi8(13);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int below =
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, thirteen), v));
    if (below != 0) return p + std::countr_zero(static_cast<unsigned>(below));
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      // A high bit for each octet below 14; only octets above the first
      // true one can be flagged wrongly, so the lowest flag is exact.
      const std::uint64_t below = (word - kOnes * 14) & ~word & (kOnes * 0x80);
      if (below != 0) return p + (std::countr_zero(below) >> 3);
      p += 8;
    }
  }
  while (p < end && static_cast<unsigned char>(*p) >= 14) ++p;
  return p;
}

// The number of octets in [p, p + n) with the high bit set.
std::size_t CountEightBit(const char* p, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  std::size_t count = 0;
  while (n >= 8) {
    // Eight counters of one octet each, summed before any can overflow.
    std::uint64_t lanes = 0;
    const std::size_t words = std::min<std::size_t>(n / 8, 255);
    for (std::size_t i = 0; i < words; ++i) {
      std::uint64_t word;
      std::memcpy(&word, p + 8 * i, sizeof word);
      lanes += (word >> 7) & kOnes;
    }
    const std::uint64_t pairs = (lanes & 0x00FF00FF00FF00FFULL) +
                                ((lanes >> 8) & 0x00FF00FF00FF00FFULL);
    count += (pairs * 0x0001000100010001ULL) >> 48;
    p += 8 * words;
    n -= 8 * words;
  }
  for (; n > 0; --n) count += static_cast<unsigned char>(*p++) >> 7;
  return count;
}

// Calls chunk(data, size) with the body in UTF-8, a piece at a time: CR LF
// after every line (the separators being CR, LF and CR LF), NUL dropped, a
// last line without a separator ended too. The pieces are about whole
// base64 lines long, and the body never exists whole here. Stops early when
// chunk returns false, and returns false then. With lf_only, lines end in LF
// alone.
template <typename ChunkFn>
bool ForEachBodyChunk(const LineText& text, ChunkFn&& chunk,
                      bool lf_only = false) {
  constexpr std::size_t kChunk = 57 * 1152;
  char buffer[kChunk + 2];
  std::size_t n = 0;
  for (const LineText::Piece& piece : text.pieces()) {
    const char* in = piece.bytes.data();
    const char* const end = in + piece.bytes.size();
    char last = '\n';
    while (in < end) {
      // The text up to the next control, as it is.
      const char* stop =
          FindControl(in, in + std::min<std::size_t>(end - in, kChunk - n));
      if (stop > in) {
        std::memcpy(buffer + n, in, stop - in);
        n += stop - in;
        last = stop[-1];
        in = stop;
      }
      if (in < end && static_cast<unsigned char>(*in) < 14) {
        char c = *in++;
        if (c == '\r' || c == '\n') {
          if (c == '\r' && in < end && *in == '\n') ++in;
          if (!lf_only) buffer[n++] = '\r';
          buffer[n++] = '\n';
          last = '\n';
        } else {
          // A NUL is dropped, but the line it stands on is still a line.
          if (c != '\0') buffer[n++] = c;
          last = c;
        }
      }
      if (n >= kChunk) {
        if (!chunk(buffer, n)) return false;
        n = 0;
      }
    }
    // Each run's last line is ended, also where the run does not end it.
    if (last != '\n') {
      if (!lf_only) buffer[n++] = '\r';
      buffer[n++] = '\n';
    }
  }
  return n == 0 || chunk(buffer, n);
}

// The whole body in UTF-8 as ForEachBodyChunk gives it.
ByteArrayPtr Utf8Body(const LineText& text) {
  ByteArrayPtr body(g_byte_array_sized_new(
      static_cast<guint>(text.size() + text.size() / 16 + 2)));
  ForEachBodyChunk(text, [&](const char* data, std::size_t size) {
    g_byte_array_append(body.get(), reinterpret_cast<const guint8*>(data),
                        static_cast<guint>(size));
    return true;
  });
  return body;
}

// The body in ISO-2022-JP, every line ending in ASCII mode before its CR LF;
// nullptr when AppendIso2022Jp refuses a character.
ByteArrayPtr Iso2022JpBody(const LineText& text) {
  // The lines are those of the UTF-8 body, so that both charsets cut the
  // text (and drop NUL) the same way; each ends in CR LF there.
  ByteArrayPtr utf8 = Utf8Body(text);
  std::string_view lines(reinterpret_cast<const char*>(utf8->data), utf8->len);
  ByteArrayPtr body(g_byte_array_sized_new(
      static_cast<guint>(lines.size() + lines.size() / 4 + 16)));
  std::string jis;
  bool ok = true;
  for (std::size_t start = 0; ok && start < lines.size();) {
    std::size_t end = lines.find("\r\n", start);
    jis.clear();
    ok = AppendIso2022Jp(lines.substr(start, end - start), jis);
    jis += "\r\n";
    g_byte_array_append(body.get(), reinterpret_cast<const guint8*>(jis.data()),
                        static_cast<guint>(jis.size()));
    start = end + 2;
  }
  if (!ok) return nullptr;
  return body;
}

// A write-only GMime stream that appends to a std::string, so that the
// message is written straight into the result instead of into a buffer that
// would then have to be copied whole.
struct StringStream {
  GMimeStream parent;
  std::string* out;
};

struct StringStreamClass {
  GMimeStreamClass parent_class;
};

ssize_t StringStreamWrite(GMimeStream* stream, const char* buf, size_t len) {
  reinterpret_cast<StringStream*>(stream)->out->append(buf, len);
  stream->position += static_cast<gint64>(len);
  return static_cast<ssize_t>(len);
}

ssize_t StringStreamRead(GMimeStream*, char*, size_t) { return -1; }
int StringStreamNothing(GMimeStream*) { return 0; }
gboolean StringStreamEos(GMimeStream*) { return TRUE; }
gint64 StringStreamSeek(GMimeStream*, gint64, GMimeSeekWhence) { return -1; }
gint64 StringStreamTell(GMimeStream* stream) { return stream->position; }
gint64 StringStreamLength(GMimeStream*) { return -1; }
GMimeStream* StringStreamSubstream(GMimeStream*, gint64, gint64) {
  return nullptr;
}

void StringStreamClassInit(gpointer klass, gpointer) {
  GMimeStreamClass* stream_class = static_cast<GMimeStreamClass*>(klass);
  stream_class->read = StringStreamRead;
  stream_class->write = StringStreamWrite;
  stream_class->flush = StringStreamNothing;
  stream_class->close = StringStreamNothing;
  stream_class->eos = StringStreamEos;
  stream_class->reset = StringStreamNothing;
  stream_class->seek = StringStreamSeek;
  stream_class->tell = StringStreamTell;
  stream_class->length = StringStreamLength;
  stream_class->substream = StringStreamSubstream;
}

GType StringStreamType() {
  static const GType type = g_type_register_static_simple(
      GMIME_TYPE_STREAM, "TavrinStringStream", sizeof(StringStreamClass),
      StringStreamClassInit, sizeof(StringStream), nullptr, GTypeFlags(0));
  return type;
}

// The stream writes to out, which must outlive it.
GObjectPtr<GMimeStream> NewStringStream(std::string& out) {
  auto* stream =
      static_cast<StringStream*>(g_object_new(StringStreamType(), nullptr));
  stream->out = &out;
  g_mime_stream_construct(&stream->parent, 0, -1);
  return GObjectPtr<GMimeStream>(&stream->parent);
}

void AddMailbox(HeaderFolder& folder, const MailAddress& address, bool last,
                WordCharset charset, bool& ok) {
  std::string name = ReplaceControls(address.display_name);
  std::string addr = address.addr_spec;
  if (!name.empty()) {
    ok = ok && folder.AddPhrase(name, charset);
    addr = "<" + addr + ">";
  }
  if (!last) addr += ',';
  folder.Add(addr);
}

// The raw values of the headers, encoded and folded; ok turns false when
// the charset cannot hold a character of them.
std::string FromValue(const MailAddress& from, WordCharset charset, bool& ok) {
  HeaderFolder folder("From");
  AddMailbox(folder, from, true, charset, ok);
  return folder.RawValue();
}

std::string ToValue(const std::vector<MailAddress>& to, WordCharset charset,
                    bool& ok) {
  HeaderFolder folder("To");
  for (std::size_t i = 0; i < to.size(); ++i) {
    AddMailbox(folder, to[i], i + 1 == to.size(), charset, ok);
  }
  if (to.empty()) folder.Add("undisclosed-recipients:;");
  return folder.RawValue();
}

std::string SubjectValue(const std::string& subject, WordCharset charset,
                         bool& ok) {
  HeaderFolder folder("Subject");
  ok = ok && folder.AddText(ReplaceControls(subject), charset);
  return folder.RawValue();
}

// RFC 5322 date-time in local time with its numeric zone; the names are
// fixed English whatever the locale.
std::string DateValue(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  localtime_r(&when, &local);
  long offset = local.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char text[64];
  std::snprintf(text, sizeof text,
                " %s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld\r\n",
                kDays[local.tm_wday], local.tm_mday, kMonths[local.tm_mon],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                sign, offset / 60, offset % 60);
  return text;
}

std::string MessageIdValue(const std::string& token, const MailAddress& from) {
  std::size_t at = from.addr_spec.rfind('@');
  std::string domain =
      at == std::string::npos ? "localhost" : from.addr_spec.substr(at + 1);
  return " <" + token + "@" + domain + ">\r\n";
}

// Sets a header to raw text, which GMime then writes byte for byte: the
// values are already encoded and folded here.
void SetRawHeader(GMimeObject* object, const char* name,
                  const std::string& raw_value) {
  g_mime_object_set_header(object, name, "", nullptr);
  GMimeHeader* header = g_mime_header_list_get_header(
      g_mime_object_get_header_list(object), name);
  g_mime_header_set_raw_value(header, raw_value.c_str());
}

// How the body goes out. GMime's own encoders run its content through a
// chain of filters octet by octet, which costs most of the time of a large
// message; the two common cases are written here in one pass instead, and
// GMime still writes every header of the message and the part.
enum class BodyEncoding {
  k7Bit,    // ASCII with lines within 998 octets: sent as it is
  kBase64,  // much 8-bit text (Japanese UTF-8): base64, encoded here
  kGMime,   // a little 8-bit text or long ASCII lines: quoted-printable
};

// What the body's octets decide its encoding by: its size, the octets with
// the high bit set and the longest line (counted with its CR).
class BodyShape {
 public:
  // Adds octets of the body as it is sent, lines ending in LF.
  void Add(const char* data, std::size_t size) {
    size_ += size;
    eight_bit_ += CountEightBit(data, size);
    const char* const end = data + size;
    while (data < end) {
      const void* lf = std::memchr(data, '\n', end - data);
      if (!lf) {
        line_ += end - data;
        break;
      }
      line_ += static_cast<const char*>(lf) - data;
      if (line_ > longest_) longest_ = line_;
      line_ = 0;
      data = static_cast<const char*>(lf) + 1;
    }
  }

  // The shape of the body that ForEachBodyChunk makes of text, found
  // without making it: each line gains its CR LF, and NUL is dropped. The
  // shape of a mail file's body was counted when the file was read.
  static BodyShape OfNote(const LineText& text) {
    const LineText::Shape lines = text.shape();
    BodyShape shape;
    shape.size_ = lines.octets + 2 * lines.lines;
    shape.eight_bit_ = lines.eight_bit;
    // A line is counted with its CR.
    shape.longest_ = lines.lines > 0 ? lines.longest + 1 : 0;
    return shape;
  }

  std::size_t size() const { return size_; }

  BodyEncoding Encoding() const {
    std::size_t longest = line_ > longest_ ? line_ : longest_;
    // The counted length of a line includes its CR.
    if (eight_bit_ == 0 && longest <= 999) return BodyEncoding::k7Bit;
    // Past about one octet in six with the high bit set, base64 is the
    // shorter form, as GMime's own choice has it.
    if (eight_bit_ * 6 > size_) return BodyEncoding::kBase64;
    return BodyEncoding::kGMime;
  }

 private:
  std::size_t size_ = 0;
  std::size_t eight_bit_ = 0;
  std::size_t line_ = 0;
  std::size_t longest_ = 0;
};

// Two base64 characters for each 12 bits, so that three octets take two
// lookups.
struct PairTable {
  char pairs[4096][2];
  constexpr PairTable() : pairs() {
    constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 4096; ++i) {
      pairs[i][0] = kAlphabet[i >> 6];
      pairs[i][1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs{};

#if defined(__x86_64__)
// Whether the processor has SSSE3 (every x86-64 made since about 2008, but
// not the baseline the program is built for).
bool HasSsse3() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
}

// The first 48 octets of a 57-octet line as 64 base64 characters, twelve
// octets to sixteen characters at a time: each group of three octets is
// spread over four bytes, its four 6-bit values moved into place with two
// multiplications, and each value turned into its character by adding the
// offset of its range of the alphabet. Reads in[0, 52), which the line
// holds.
__attribute__((target("ssse3"))) void Encode48Ssse3(const unsigned char* in,
                                                    char* out) {
  const __m128i spread =
      _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offsets by range: 0 for 26..51 ('a'), 1..10 for 52..61 ('0'), 11 for
  // 62 ('+'), 12 for 63 ('/'), 13 for 0..25 ('A').
  const __m128i offsets = _mm_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  for (int block = 0; block < 4; ++block) {
    __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12 * block));
    v = _mm_shuffle_epi8(v, spread);
    const __m128i high =
        _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0FC0FC00)),
                        _mm_set1_epi32(0x04000040));
    const __m128i low =
        _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003F03F0)),
                        _mm_set1_epi32(0x01000010));
    const __m128i values = _mm_or_si128(high, low);
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
    range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
    const __m128i chars =
        _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * block), chars);
  }
}
#endif

// Writes octets given a piece at a time in base64, 76 characters and CR LF
// (or LF alone, with lf_only) to a line, gathering the lines in a buffer
// that goes to write whenever it fills.
class Base64Writer {
 public:
  Base64Writer(const PieceWriter& write, bool lf_only)
      : write_(write), buffer_(new char[kBuffer]), lf_only_(lf_only) {}

  // False once a write has failed; error() says why.
  bool Add(const char* data, std::size_t size) {
    if (carried_ > 0) {
      std::size_t take = std::min(size, kLineInput - carried_);
      std::memcpy(carry_ + carried_, data, take);
      carried_ += take;
      data += take;
      size -= take;
      if (carried_ < kLineInput) return error_ == 0;
      Line(carry_, kLineInput);
      carried_ = 0;
    }
    for (; size >= kLineInput && error_ == 0;
         data += kLineInput, size -= kLineInput) {
      Line(data, kLineInput);
    }
    if (error_ != 0) return false;
    std::memcpy(carry_, data, size);
    carried_ = size;
    return true;
  }

  // Writes the last line and what the buffer still holds; returns 0 or the
  // error of the write that failed.
  int Finish() {
    if (carried_ > 0) Line(carry_, carried_);
    carried_ = 0;
    Flush();
    return error_;
  }

  int error() const { return error_; }

  // The octets that size octets of input become.
  static std::size_t EncodedSize(std::size_t size) {
    return (size + 2) / 3 * 4 + (size + kLineInput - 1) / kLineInput * 2;
  }

 private:
  static constexpr std::size_t kLineInput = 57;  // 76 characters of output
  static constexpr std::size_t kLineOutput = 78;
  static constexpr std::size_t kBuffer = kLineOutput * 840;  // about 64 KiB

  void Flush() {
    if (used_ > 0 && error_ == 0) {
      error_ = write_(std::string_view(buffer_.get(), used_));
    }
    used_ = 0;
  }

  // One line of at most kLineInput octets; only the very last one can be
  // short, so only its last group can need padding.
  void Line(const char* data, std::size_t size) {
    if (kBuffer - used_ < kLineOutput) Flush();
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    char* o = buffer_.get() + used_;
    char* const start = o;
    std::size_t i = 0;
#if defined(__x86_64__)
    if (ssse3_ && size == kLineInput) {
      Encode48Ssse3(in, o);
      o += 64;
      i = 48;
    }
#endif
    for (; size - i >= 3; i += 3) {
      const std::uint32_t v = (std::uint32_t{in[i]} << 16) |
                              (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
      std::memcpy(o, kPairs.pairs[v >> 12], 2);
      std::memcpy(o + 2, kPairs.pairs[v & 0xFFF], 2);
      o += 4;
    }
    if (i < size) {
      std::uint32_t v = std::uint32_t{in[i]} << 16;
      if (size - i > 1) v |= std::uint32_t{in[i + 1]} << 8;
      std::memcpy(o, kPairs.pairs[v >> 12], 2);
      o[2] = size - i > 1 ? kPairs.pairs[v & 0xFFF][0] : '=';
      o[3] = '=';
      o += 4;
    }
    if (!lf_only_) *o++ = '\r';
    *o++ = '\n';
    used_ += static_cast<std::size_t>(o - start);
  }

  const PieceWriter& write_;
  std::unique_ptr<char[]> buffer_;
  const bool lf_only_;
#if defined(__x86_64__)
  const bool ssse3_ = HasSsse3();
#endif
  std::size_t used_ = 0;
  char carry_[kLineInput];
  std::size_t carried_ = 0;
  int error_ = 0;
};

GMimeContentEncoding GMimeEncoding(BodyEncoding encoding) {
  return encoding == BodyEncoding::kBase64 ? GMIME_CONTENT_ENCODING_BASE64
                                           : GMIME_CONTENT_ENCODING_7BIT;
}

// The text part. With kGMime the part holds the body and GMime encodes it;
// otherwise it holds nothing, already in its final encoding, and the body
// is written after the headers that GMime has written.
GObjectPtr<GMimeTextPart> TextPart(ByteArrayPtr body, BodyEncoding encoding,
                                   WordCharset charset) {
  GObjectPtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype("plain"));
  g_mime_text_part_set_charset(part.get(), WordCharsetName(charset));
  if (encoding != BodyEncoding::kGMime) {
    GObjectPtr<GMimeStream> empty(g_mime_stream_mem_new());
    GObjectPtr<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(
        empty.get(), GMimeEncoding(encoding)));
    g_mime_part_set_content(GMIME_PART(part.get()), content.get());
    g_mime_part_set_content_encoding(GMIME_PART(part.get()),
                                     GMimeEncoding(encoding));
    return part;
  }
  // The stream takes the array over, so the body is never copied.
  GObjectPtr<GMimeStream> stream(
      g_mime_stream_mem_new_with_byte_array(body.release()));
  GObjectPtr<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(
      stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(GMIME_PART(part.get()), content.get());
  // The 7-bit constraint also keeps every line within 998 octets: a long
  // line or 8-bit text gets quoted-printable or base64.
  g_mime_object_encode(GMIME_OBJECT(part.get()),
                       GMIME_ENCODING_CONSTRAINT_7BIT);
  return part;
}

// The headers that differ from message to message, in the order in which
// they stand. The shared headers are written once by GMime with a marker
// for each of their values, and the markers' places are kept.
enum Slot : std::size_t { kToSlot, kDateSlot, kMessageIdSlot, kSlots };
constexpr const char* kSlotMarkers[kSlots] = {
    " \x01"
    "To\x01\r\n",
    " \x01"
    "Date\x01\r\n",
    " \x01"
    "Message-ID\x01\r\n"};

// Bodies up to this size (of the note text) are encoded once and kept for
// every message; larger ones are encoded again as each message is written,
// so that they are never held twice.
constexpr std::size_t kKeptBodyLimit = std::size_t{16} << 20;

}  // namespace

struct MessageComposer::Shared {
  WordCharset charset;
  // Every header, without the values of the slots; with kGMime the body
  // too, after the blank line.
  std::string head;
  std::size_t slot_at[kSlots] = {};
  BodyEncoding encoding = BodyEncoding::k7Bit;
  const LineText* note = nullptr;  // the note text, for a UTF-8 body
  ByteArrayPtr converted;          // the ISO-2022-JP body; nullptr for UTF-8
  bool kept = false;               // the body is encoded in `body`
  std::string body;
  std::size_t body_size = 0;  // the octets that WriteBody gives

  // Calls chunk with the body in its charset, before the transfer
  // encoding; with lf_only, lines end in LF alone.
  template <typename ChunkFn>
  bool ForEachChunk(ChunkFn&& chunk, bool lf_only = false) const {
    if (converted) {
      return converted->len == 0 || WriteConverted(chunk, lf_only);
    }
    return ForEachBodyChunk(*note, chunk, lf_only);
  }

  template <typename ChunkFn>
  bool WriteConverted(ChunkFn&& chunk, bool lf_only) const {
    const char* data = reinterpret_cast<const char*>(converted->data);
    const std::size_t size = converted->len;
    if (!lf_only) return chunk(data, size);
    bool go_on = true;
    const PieceWriter write = [&](std::string_view piece) {
      go_on = chunk(piece.data(), piece.size());
      return go_on ? 0 : 1;
    };
    LfEnds lf(write);
    return lf.Add(std::string_view(data, size)) == 0 && lf.Finish() == 0 &&
           go_on;
  }

  // Writes the body in its transfer encoding (nothing with kGMime, where it
  // is in head); with lf_only, its lines end in LF alone.
  int WriteBody(const PieceWriter& write, bool lf_only = false) const {
    if (kept) {
      if (body.empty()) return 0;
      if (!lf_only) return write(body);
      LfEnds lf(write);
      if (int error = lf.Add(body)) return error;
      return lf.Finish();
    }
    if (encoding == BodyEncoding::k7Bit) {
      int error = 0;
      ForEachChunk(
          [&](const char* data, std::size_t size) {
            error = write(std::string_view(data, size));
            return error == 0;
          },
          lf_only);
      NoteUsed();
      return error;
    }
    if (encoding == BodyEncoding::kBase64) {
      // The encoded content keeps its CR LF; only the base64 lines change.
      Base64Writer base64(write, lf_only);
      ForEachChunk([&](const char* data, std::size_t size) {
        return base64.Add(data, size);
      });
      NoteUsed();
      return base64.Finish();
    }
    return 0;
  }

  // The note's bytes went into a message as they are now: when they lie in
  // a mail file that was rewritten meanwhile, the run ends here, before the
  // message is handed over (the converted body is a copy, checked when it
  // was made).
  void NoteUsed() const {
    if (!converted) note->EndRunIfChanged();
  }
};

namespace {

// One message: the shared parts with its own To, Date and Message-ID.
class ComposedMessage final : public MessageText {
 public:
  ComposedMessage(const MessageComposer::Shared& shared, std::string to,
                  std::string date, std::string message_id)
      : shared_(shared),
        values_{std::move(to), std::move(date), std::move(message_id)} {}

  int WriteTo(const PieceWriter& write) const override {
    if (int error = WriteHeaders(write)) return error;
    return shared_.WriteBody(write);
  }

  // The headers (and a quoted-printable body) through LF line ends; the
  // body that is made as it is written comes with LF line ends at once.
  int WriteLfTo(const PieceWriter& write) const override {
    LfEnds lf(write);
    if (int error = WriteHeaders(
            [&](std::string_view piece) { return lf.Add(piece); })) {
      return error;
    }
    if (int error = lf.Finish()) return error;
    return shared_.WriteBody(write, true);
  }

  std::size_t Size() const override {
    std::size_t size = shared_.head.size() + shared_.body_size;
    for (const std::string& value : values_) size += value.size();
    return size;
  }

 private:
  int WriteHeaders(const PieceWriter& write) const {
    const std::string_view head = shared_.head;
    std::size_t at = 0;
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
      const std::size_t end = shared_.slot_at[slot];
      if (int error = write(head.substr(at, end - at))) return error;
      if (int error = write(values_[slot])) return error;
      at = end;
    }
    return write(head.substr(at));
  }

  const MessageComposer::Shared& shared_;
  std::string values_[kSlots];
};

// What the messages of one charset share, or nullptr when the charset cannot
// hold the sender, the subject or the body.
std::unique_ptr<MessageComposer::Shared> MakeShared(const MailAddress& from,
                                                    const std::string& subject,
                                                    const LineText& note,
                                                    WordCharset charset) {
  InitGMime();
  bool ok = true;
  const std::string from_value = FromValue(from, charset, ok);
  const std::string subject_value = SubjectValue(subject, charset, ok);
  if (!ok) return nullptr;
  auto shared = std::make_unique<MessageComposer::Shared>();
  shared->charset = charset;
  shared->note = &note;
  if (charset == WordCharset::kIso2022Jp) {
    shared->converted = Iso2022JpBody(note);
    if (!shared->converted) return nullptr;
  }
  BodyShape shape;
  if (shared->converted) {
    shape.Add(reinterpret_cast<const char*>(shared->converted->data),
              shared->converted->len);
  } else {
    shape = BodyShape::OfNote(note);
  }
  const std::size_t body_size = shape.size();
  shared->encoding = shape.Encoding();
  // Quoted-printable is left to GMime, which needs the whole body.
  ByteArrayPtr whole;
  if (shared->encoding == BodyEncoding::kGMime) {
    whole = shared->converted ? std::move(shared->converted) : Utf8Body(note);
  }

  GObjectPtr<GMimeMessage> message(g_mime_message_new(FALSE));
  GMimeObject* object = GMIME_OBJECT(message.get());
  SetRawHeader(object, "From", from_value);
  SetRawHeader(object, "To", kSlotMarkers[kToSlot]);
  SetRawHeader(object, "Subject", subject_value);
  SetRawHeader(object, "Date", kSlotMarkers[kDateSlot]);
  SetRawHeader(object, "Message-ID", kSlotMarkers[kMessageIdSlot]);
  GObjectPtr<GMimeTextPart> part =
      TextPart(std::move(whole), shared->encoding, charset);
  g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(part.get()));
  part.reset();
  GObjectPtr<GMimeStream> out = NewStringStream(shared->head);
  std::unique_ptr<GMimeFormatOptions, decltype(&g_mime_format_options_free)>
      options(g_mime_format_options_new(), &g_mime_format_options_free);
  g_mime_format_options_set_newline_format(options.get(),
                                           GMIME_NEWLINE_FORMAT_DOS);
  g_mime_object_write_to_stream(object, options.get(), out.get());
  out.reset();
  message.reset();

  // Each marker stands once, in order, right after its field name among
  // the headers (which end at the first empty line: a folded value has
  // none); the values around them are encoded and folded text without
  // control characters.
  static constexpr const char* kSlotNames[kSlots] = {
      "\nTo:", "\nDate:", "\nMessage-ID:"};
  std::string_view head = shared->head;
  const std::size_t header_end = head.find("\r\n\r\n");
  std::size_t from_at = 0;
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    const std::string field =
        std::string(kSlotNames[slot]) + kSlotMarkers[slot];
    const std::size_t at = head.find(field, from_at);
    if (at == std::string::npos || at > header_end ||
        head.find(kSlotMarkers[slot]) !=
            at + field.size() - std::strlen(kSlotMarkers[slot])) {
      throw std::logic_error("a header of the message lost its place");
    }
    shared->slot_at[slot] = at + field.size() - std::strlen(kSlotMarkers[slot]);
    from_at = at + 1;
  }
  // The markers go, from the last one back so that the places stay right.
  for (std::size_t slot = kSlots; slot-- > 0;) {
    shared->head.erase(shared->slot_at[slot], std::strlen(kSlotMarkers[slot]));
  }
  for (std::size_t slot = 1; slot < kSlots; ++slot) {
    std::size_t removed = 0;
    for (std::size_t before = 0; before < slot; ++before) {
      removed += std::strlen(kSlotMarkers[before]);
    }
    shared->slot_at[slot] -= removed;
  }

  switch (shared->encoding) {
    case BodyEncoding::k7Bit:
      shared->body_size = body_size;
      break;
    case BodyEncoding::kBase64:
      shared->body_size = Base64Writer::EncodedSize(body_size);
      break;
    case BodyEncoding::kGMime:
      shared->body_size = 0;
      break;
  }
  if (shared->encoding != BodyEncoding::kGMime &&
      note.size() <= kKeptBodyLimit) {
    std::string body;
    body.reserve(shared->body_size);
    shared->WriteBody([&](std::string_view piece) {
      body.append(piece);
      return 0;
    });
    shared->body = std::move(body);
    shared->kept = true;
    shared->converted.reset();
  }
  // What was made of the note here (its shape, a converted or kept body)
  // is of its bytes as they are now.
  note.EndRunIfChanged();
  return shared;
}

}  // namespace

MessageComposer::MessageComposer(const MailAddress& from, std::string subject,
                                 const LineText& note_text,
                                 MessageCharset charset)
    : from_(from),
      subject_(std::move(subject)),
      note_(note_text),
      charset_(charset) {}

MessageComposer::~MessageComposer() = default;

bool MessageComposer::MadeFor(const MailAddress& from,
                              MessageCharset charset) const {
  return charset == charset_ && from.addr_spec == from_.addr_spec &&
         from.display_name == from_.display_name;
}

std::unique_ptr<MessageText> MessageComposer::Compose(
    const std::vector<MailAddress>& to, MessageClock& clock) {
  const Shared* shared = nullptr;
  std::string to_value;
  if (charset_ != MessageCharset::kUtf8 && !iso_2022_jp_failed_) {
    if (!iso_2022_jp_) {
      iso_2022_jp_ =
          MakeShared(from_, subject_, note_, WordCharset::kIso2022Jp);
      iso_2022_jp_failed_ = !iso_2022_jp_;
    }
    if (iso_2022_jp_) {
      bool ok = true;
      to_value = ToValue(to, WordCharset::kIso2022Jp, ok);
      if (ok) shared = iso_2022_jp_.get();
    }
  }
  // UTF-8 holds every character, so this always succeeds.
  if (!shared) {
    if (!utf8_) utf8_ = MakeShared(from_, subject_, note_, WordCharset::kUtf8);
    bool ok = true;
    to_value = ToValue(to, WordCharset::kUtf8, ok);
    shared = utf8_.get();
  }
  std::string date = DateValue(clock.Now());
  std::string message_id = MessageIdValue(clock.UniqueToken(), from_);
  return std::make_unique<ComposedMessage>(
      *shared, std::move(to_value), std::move(date), std::move(message_id));
}

std::string ComposeMessage(const ComposeInput& input, MessageClock& clock) {
  try {
    MessageComposer composer(input.from, input.subject, input.note_text,
                             input.charset);
    return composer.Compose(input.to, clock)->ToString();
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

}  // namespace tavrin
