// Builds the outgoing message with GMime.
#include "submit/compose/message_compose.h"

#include <gmime/gmime.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "submit/compose/base64_writer.h"
#include "submit/compose/body_chunks.h"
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

  // Every line the composer makes ends in CR LF, and every octet of the
  // headers and of the body's transfer encodings is 7-bit.
  bool CrLfSevenBit() const override { return true; }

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

// The body step: the note in the message's charset (a converted copy for
// ISO-2022-JP), its transfer encoding and the size of its octets before
// that encoding; the whole body for GMime when it encodes it itself
// (quoted-printable needs all of it). False when the charset cannot hold
// the note.
bool PrepareBody(MessageComposer::Shared& shared, ByteArrayPtr* whole,
                 std::size_t* body_size) {
  const LineText& note = *shared.note;
  if (shared.charset == WordCharset::kIso2022Jp) {
    shared.converted = Iso2022JpBody(note);
    if (!shared.converted) return false;
  }
  BodyShape shape;
  if (shared.converted) {
    shape.Add(reinterpret_cast<const char*>(shared.converted->data),
              shared.converted->len);
  } else {
    shape = BodyShape::OfNote(note);
  }
  *body_size = shape.size();
  shared.encoding = shape.Encoding();
  if (shared.encoding == BodyEncoding::kGMime) {
    *whole = shared.converted ? std::move(shared.converted) : Utf8Body(note);
  }
  return true;
}

// The head step: GMime writes the headers, with a marker in the place of
// each slot's value (and, with kGMime, the body after them), into
// shared.head.
void WriteHead(MessageComposer::Shared& shared, const std::string& from_value,
               const std::string& subject_value, ByteArrayPtr whole) {
  GObjectPtr<GMimeMessage> message(g_mime_message_new(FALSE));
  GMimeObject* object = GMIME_OBJECT(message.get());
  SetRawHeader(object, "From", from_value);
  SetRawHeader(object, "To", kSlotMarkers[kToSlot]);
  SetRawHeader(object, "Subject", subject_value);
  SetRawHeader(object, "Date", kSlotMarkers[kDateSlot]);
  SetRawHeader(object, "Message-ID", kSlotMarkers[kMessageIdSlot]);
  GObjectPtr<GMimeTextPart> part =
      TextPart(std::move(whole), shared.encoding, shared.charset);
  g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(part.get()));
  part.reset();
  GObjectPtr<GMimeStream> out = NewStringStream(shared.head);
  std::unique_ptr<GMimeFormatOptions, decltype(&g_mime_format_options_free)>
      options(g_mime_format_options_new(), &g_mime_format_options_free);
  g_mime_format_options_set_newline_format(options.get(),
                                           GMIME_NEWLINE_FORMAT_DOS);
  g_mime_object_write_to_stream(object, options.get(), out.get());
}

// Finds each slot's marker in shared.head, keeps where its value goes, and
// takes the markers out. Each marker stands once, in order, right after its
// field name among the headers (which end at the first empty line: a folded
// value has none); the values around them are encoded and folded text
// without control characters.
void PlaceSlots(MessageComposer::Shared& shared) {
  static constexpr const char* kSlotNames[kSlots] = {
      "\nTo:", "\nDate:", "\nMessage-ID:"};
  std::string_view head = shared.head;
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
    shared.slot_at[slot] = at + field.size() - std::strlen(kSlotMarkers[slot]);
    from_at = at + 1;
  }
  // The markers go, from the last one back so that the places stay right.
  for (std::size_t slot = kSlots; slot-- > 0;) {
    shared.head.erase(shared.slot_at[slot], std::strlen(kSlotMarkers[slot]));
  }
  for (std::size_t slot = 1; slot < kSlots; ++slot) {
    std::size_t removed = 0;
    for (std::size_t before = 0; before < slot; ++before) {
      removed += std::strlen(kSlotMarkers[before]);
    }
    shared.slot_at[slot] -= removed;
  }
}

// The octets WriteBody gives for a body of body_size octets before its
// transfer encoding.
std::size_t EncodedBodySize(BodyEncoding encoding, std::size_t body_size) {
  switch (encoding) {
    case BodyEncoding::k7Bit:
      return body_size;
    case BodyEncoding::kBase64:
      return Base64Writer::EncodedSize(body_size);
    case BodyEncoding::kGMime:
      break;
  }
  return 0;
}

// A small body is encoded once here and kept, so that each message of a
// per-recipient run copies it instead of encoding it again.
void KeepSmallBody(MessageComposer::Shared& shared) {
  if (shared.encoding == BodyEncoding::kGMime ||
      shared.note->size() > kKeptBodyLimit) {
    return;
  }
  std::string body;
  body.reserve(shared.body_size);
  shared.WriteBody([&](std::string_view piece) {
    body.append(piece);
    return 0;
  });
  shared.body = std::move(body);
  shared.kept = true;
  shared.converted.reset();
}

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
  ByteArrayPtr whole;
  std::size_t body_size = 0;
  if (!PrepareBody(*shared, &whole, &body_size)) return nullptr;
  WriteHead(*shared, from_value, subject_value, std::move(whole));
  PlaceSlots(*shared);
  shared->body_size = EncodedBodySize(shared->encoding, body_size);
  KeepSmallBody(*shared);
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
