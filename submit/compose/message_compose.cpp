// Builds the outgoing message with GMime.
#include "submit/compose/message_compose.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "submit/compose/rfc2047.h"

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

// Calls chunk(data, size) with the body in UTF-8, a piece at a time: CR LF
// after every line (the separators being CR, LF and CR LF), NUL dropped, a
// last line without a separator ended too. The pieces are whole base64
// lines long, and the body never exists whole here.
template <typename ChunkFn>
void ForEachBodyChunk(std::string_view text, ChunkFn&& chunk) {
  constexpr std::size_t kChunk = 57 * 1152;
  char buffer[kChunk + 2];
  std::size_t n = 0;
  const char* in = text.data();
  const char* const end = in + text.size();
  char last = '\n';
  while (in < end) {
    char c = *in++;
    if (static_cast<unsigned char>(c) > '\r') {
      buffer[n++] = c;
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && in < end && *in == '\n') ++in;
      buffer[n++] = '\r';
      c = '\n';
      buffer[n++] = c;
    } else if (c != '\0') {
      buffer[n++] = c;
    } else {
      continue;
    }
    last = c;
    if (n >= kChunk) {
      chunk(buffer, n);
      n = 0;
    }
  }
  if (last != '\n') {
    buffer[n++] = '\r';
    buffer[n++] = '\n';
  }
  if (n > 0) chunk(buffer, n);
}

// The whole body in UTF-8 as ForEachBodyChunk gives it.
ByteArrayPtr Utf8Body(std::string_view text) {
  ByteArrayPtr body(g_byte_array_sized_new(
      static_cast<guint>(text.size() + text.size() / 16 + 2)));
  ForEachBodyChunk(text, [&](const char* data, std::size_t size) {
    g_byte_array_append(body.get(), reinterpret_cast<const guint8*>(data),
                        static_cast<guint>(size));
  });
  return body;
}

// The body in ISO-2022-JP, every line ending in ASCII mode before its CR LF;
// nullptr when a character does not survive the round trip.
ByteArrayPtr Iso2022JpBody(std::string_view text) {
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

struct HeaderTexts {
  std::string from;
  std::string to;
  std::string subject;
};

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

std::optional<HeaderTexts> BuildHeaders(const ComposeInput& input,
                                        WordCharset charset) {
  bool ok = true;
  HeaderFolder from("From");
  AddMailbox(from, input.from, true, charset, ok);
  HeaderFolder to("To");
  for (std::size_t i = 0; i < input.to.size(); ++i) {
    AddMailbox(to, input.to[i], i + 1 == input.to.size(), charset, ok);
  }
  if (input.to.empty()) to.Add("undisclosed-recipients:;");
  HeaderFolder subject("Subject");
  ok = ok && subject.AddText(ReplaceControls(input.subject), charset);
  if (!ok) return std::nullopt;
  return HeaderTexts{from.RawValue(), to.RawValue(), subject.RawValue()};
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

// What the body's octets decide its encoding by, gathered a piece at a
// time.
class BodyShape {
 public:
  void Add(const char* data, std::size_t size) {
    size_ += size;
    for (std::size_t i = 0; i < size; ++i) {
      unsigned char c = static_cast<unsigned char>(data[i]);
      eight_bit_ += c >> 7;
      if (c == '\n') {
        if (line_ > longest_) longest_ = line_;
        line_ = 0;
      } else {
        ++line_;
      }
    }
  }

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

// Appends octets given a piece at a time to out in base64, 76 characters
// and CR LF to a line.
class Base64Lines {
 public:
  explicit Base64Lines(std::string& out) : out_(out) {}

  void Add(const char* data, std::size_t size) {
    if (carried_ > 0) {
      std::size_t take = std::min(size, kLineInput - carried_);
      std::memcpy(carry_ + carried_, data, take);
      carried_ += take;
      data += take;
      size -= take;
      if (carried_ < kLineInput) return;
      Line(carry_, kLineInput);
      carried_ = 0;
    }
    for (; size >= kLineInput; data += kLineInput, size -= kLineInput) {
      Line(data, kLineInput);
    }
    std::memcpy(carry_, data, size);
    carried_ = size;
  }

  void Finish() {
    if (carried_ > 0) Line(carry_, carried_);
    carried_ = 0;
  }

 private:
  static constexpr std::size_t kLineInput = 57;  // 76 characters of output

  // One line of at most kLineInput octets; only the very last one can be
  // short, so only its last group can need padding.
  void Line(const char* data, std::size_t size) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    char line[80];
    char* o = line;
    auto put = [&](std::uint32_t v, std::size_t n) {
      o[0] = kAlphabet[v >> 18];
      o[1] = kAlphabet[(v >> 12) & 63];
      o[2] = n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
      o[3] = n > 2 ? kAlphabet[v & 63] : '=';
      o += 4;
    };
    std::size_t i = 0;
    for (; size - i >= 3; i += 3) {
      put((std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) |
              in[i + 2],
          3);
    }
    if (i < size) {
      std::uint32_t v = std::uint32_t{in[i]} << 16;
      if (size - i > 1) v |= std::uint32_t{in[i + 1]} << 8;
      put(v, size - i);
    }
    *o++ = '\r';
    *o++ = '\n';
    out_.append(line, static_cast<std::size_t>(o - line));
  }

  std::string& out_;
  char carry_[kLineInput];
  std::size_t carried_ = 0;
};

GMimeContentEncoding GMimeEncoding(BodyEncoding encoding) {
  return encoding == BodyEncoding::kBase64 ? GMIME_CONTENT_ENCODING_BASE64
                                           : GMIME_CONTENT_ENCODING_7BIT;
}

// The text part. With kGMime the part holds the body and GMime encodes it;
// otherwise it holds nothing, already in its final encoding, and the caller
// appends the body after GMime has written the headers.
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

// The charset, the encoded headers and, for ISO-2022-JP, the converted
// body. A UTF-8 body is never held whole: it is made from the note text
// piece by piece as it is written.
struct Draft {
  WordCharset charset;
  HeaderTexts headers;
  ByteArrayPtr body;  // nullptr for UTF-8
};

Draft ChooseDraft(const ComposeInput& input) {
  if (input.charset != MessageCharset::kUtf8) {
    std::optional<HeaderTexts> headers =
        BuildHeaders(input, WordCharset::kIso2022Jp);
    if (headers) {
      ByteArrayPtr body = Iso2022JpBody(input.note_text);
      if (body) return {WordCharset::kIso2022Jp, *headers, std::move(body)};
    }
  }
  // UTF-8 holds every character, so this always succeeds.
  return {WordCharset::kUtf8, *BuildHeaders(input, WordCharset::kUtf8),
          nullptr};
}

// Calls chunk(data, size) with the body of draft, converted or made from
// the note text.
template <typename ChunkFn>
void ForEachDraftChunk(const Draft& draft, std::string_view note,
                       ChunkFn&& chunk) {
  if (draft.body) {
    chunk(reinterpret_cast<const char*>(draft.body->data), draft.body->len);
  } else {
    ForEachBodyChunk(note, chunk);
  }
}

std::string Compose(const ComposeInput& input, MessageClock& clock) {
  InitGMime();
  Draft draft = ChooseDraft(input);
  BodyShape shape;
  ForEachDraftChunk(
      draft, input.note_text,
      [&](const char* data, std::size_t size) { shape.Add(data, size); });
  const BodyEncoding encoding = shape.Encoding();
  // Quoted-printable is left to GMime, which needs the whole body.
  if (encoding == BodyEncoding::kGMime && !draft.body) {
    draft.body = Utf8Body(input.note_text);
  }
  std::size_t body_size =
      draft.body ? draft.body->len
                 : input.note_text.size() + input.note_text.size() / 16;
  std::size_t header_size = draft.headers.from.size() +
                            draft.headers.to.size() +
                            draft.headers.subject.size() + 1024;

  GObjectPtr<GMimeMessage> message(g_mime_message_new(FALSE));
  GMimeObject* object = GMIME_OBJECT(message.get());
  SetRawHeader(object, "From", draft.headers.from);
  SetRawHeader(object, "To", draft.headers.to);
  SetRawHeader(object, "Subject", draft.headers.subject);
  SetRawHeader(object, "Date", DateValue(clock.Now()));
  SetRawHeader(object, "Message-ID",
               MessageIdValue(clock.UniqueToken(), input.from));
  GObjectPtr<GMimeTextPart> part = TextPart(
      encoding == BodyEncoding::kGMime ? std::move(draft.body) : nullptr,
      encoding, draft.charset);
  g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(part.get()));
  part.reset();

  // Reserved for base64 with its line breaks, so the result rarely moves;
  // pages that stay unused are never touched.
  std::string result;
  result.reserve(header_size + body_size / 54 * 74 + 256);
  GObjectPtr<GMimeStream> out = NewStringStream(result);
  std::unique_ptr<GMimeFormatOptions, decltype(&g_mime_format_options_free)>
      options(g_mime_format_options_new(), &g_mime_format_options_free);
  g_mime_format_options_set_newline_format(options.get(),
                                           GMIME_NEWLINE_FORMAT_DOS);
  g_mime_object_write_to_stream(object, options.get(), out.get());
  out.reset();
  message.reset();
  // GMime has written the headers; the body follows in its encoding.
  if (encoding == BodyEncoding::k7Bit) {
    ForEachDraftChunk(
        draft, input.note_text,
        [&](const char* data, std::size_t size) { result.append(data, size); });
  } else if (encoding == BodyEncoding::kBase64) {
    Base64Lines base64(result);
    ForEachDraftChunk(
        draft, input.note_text,
        [&](const char* data, std::size_t size) { base64.Add(data, size); });
    base64.Finish();
  }
  return result;
}

}  // namespace

std::string ComposeMessage(const ComposeInput& input, MessageClock& clock) {
  try {
    return Compose(input, clock);
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

}  // namespace tavrin
