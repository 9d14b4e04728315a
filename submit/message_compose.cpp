// Builds the outgoing message with GMime.
#include "submit/message_compose.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "submit/rfc2047.h"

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

// The body in UTF-8 with CR LF after every line and no NUL, written in one
// pass into the only full copy. Every input octet makes at most two, and
// the pages of the bound that stay unused are never touched.
ByteArrayPtr Utf8Body(std::string_view text) {
  std::size_t bound = text.size() * 2 + 2;
  ByteArrayPtr body(g_byte_array_sized_new(static_cast<guint>(bound)));
  char* const begin = reinterpret_cast<char*>(body->data);
  char* out = begin;
  const char* in = text.data();
  const char* const end = in + text.size();
  while (in < end) {
    char c = *in++;
    if (static_cast<unsigned char>(c) > '\r') {
      *out++ = c;
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && in < end && *in == '\n') ++in;
      *out++ = '\r';
      *out++ = '\n';
    } else if (c != '\0') {
      *out++ = c;
    }
  }
  if (out != begin && out[-1] != '\n') {
    *out++ = '\r';
    *out++ = '\n';
  }
  g_byte_array_set_size(body.get(), static_cast<guint>(out - begin));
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

BodyEncoding ChooseBodyEncoding(const GByteArray* body) {
  std::size_t eight_bit = 0;
  std::size_t line = 0;
  std::size_t longest = 0;
  for (guint i = 0; i < body->len; ++i) {
    guint8 c = body->data[i];
    eight_bit += c >> 7;
    if (c == '\n') {
      if (line > longest) longest = line;
      line = 0;
    } else {
      ++line;
    }
  }
  if (line > longest) longest = line;
  // The counted length of a line includes its CR.
  if (eight_bit == 0 && longest <= 999) return BodyEncoding::k7Bit;
  // Past about one octet in six with the high bit set, base64 is the
  // shorter form, as GMime's own choice has it.
  if (eight_bit * 6 > body->len) return BodyEncoding::kBase64;
  return BodyEncoding::kGMime;
}

// Appends data in base64, 76 characters and CR LF to a line.
void AppendBase64(const guint8* data, std::size_t size, std::string& out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::size_t kLineInput = 57;  // 76 characters of output
  std::size_t start = out.size();
  out.resize(start + (size + 2) / 3 * 4 + (size / kLineInput + 1) * 2);
  char* o = out.data() + start;
  auto put = [&](std::uint32_t v, std::size_t n) {
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = n > 2 ? kAlphabet[v & 63] : '=';
    o += 4;
  };
  // Lines hold whole groups of three octets, so only the very last group
  // can be short and need padding.
  std::size_t i = 0;
  while (i < size) {
    std::size_t end = std::min(size, i + kLineInput);
    for (; end - i >= 3; i += 3) {
      put((std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
              data[i + 2],
          3);
    }
    if (i < end) {
      std::uint32_t v = std::uint32_t{data[i]} << 16;
      if (end - i > 1) v |= std::uint32_t{data[i + 1]} << 8;
      put(v, end - i);
      i = end;
    }
    *o++ = '\r';
    *o++ = '\n';
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
}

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

struct Draft {
  WordCharset charset;
  HeaderTexts headers;
  ByteArrayPtr body;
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
          Utf8Body(input.note_text)};
}

std::string Compose(const ComposeInput& input, MessageClock& clock) {
  InitGMime();
  Draft draft = ChooseDraft(input);
  std::size_t body_size = draft.body->len;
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
  // The body that is appended after GMime has written the headers; GMime
  // takes it over itself only for quoted-printable.
  BodyEncoding encoding = ChooseBodyEncoding(draft.body.get());
  ByteArrayPtr own_body;
  if (encoding != BodyEncoding::kGMime) own_body = std::move(draft.body);
  GObjectPtr<GMimeTextPart> part =
      TextPart(std::move(draft.body), encoding, draft.charset);
  g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(part.get()));
  part.reset();

  // Reserved for base64 with its line breaks, so the result never moves;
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
  if (encoding == BodyEncoding::k7Bit) {
    result.append(reinterpret_cast<const char*>(own_body->data), own_body->len);
  } else if (encoding == BodyEncoding::kBase64) {
    AppendBase64(own_body->data, own_body->len, result);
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
