// Fuzzes message composition: any subject, display name and body, in every
// charset mode; the message must be well formed and read back the same.
#include <fuzzer/FuzzedDataProvider.h>
#include <gmime/gmime.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "submit/compose/message_compose.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/expected_body.h"
#include "tests/support/jis_reading.h"

namespace tavrin {
namespace {

using ::tavrin::testing::ExpectedBody;
using ::tavrin::testing::JisReading;

class FixedClock final : public MessageClock {
 public:
  std::time_t Now() override { return 1700000000; }
  std::string UniqueToken() override { return "fuzz.token.1"; }
};

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Header text as the composer promises to clean it: every C0 control and
// DEL becomes a space, and so does every C1 control (two octets in UTF-8).
std::string Cleaned(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < utf8.size() &&
               static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
      out += ' ';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Every CR is followed by LF and every LF preceded by CR; no line is longer
// than 998 octets; the message ends with CR LF; in the header every line is
// either a field ("Name:" with a printable name) or a continuation that
// starts with a space or a tab. Returns where the body starts.
std::size_t CheckForm(const std::string& raw) {
  FUZZ_CHECK(raw.size() >= 2 && raw.ends_with("\r\n"));
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') FUZZ_CHECK(i + 1 < raw.size() && raw[i + 1] == '\n');
    if (raw[i] == '\n') FUZZ_CHECK(i > 0 && raw[i - 1] == '\r');
    FUZZ_CHECK(raw[i] != '\0');
    // A composed message vouches for 7-bit octets (CrLfSevenBit): the SMTP
    // client sends it without looking for 8-bit text.
    FUZZ_CHECK(static_cast<unsigned char>(raw[i]) < 0x80);
  }
  std::size_t start = 0;
  bool in_header = true;
  std::size_t body = raw.size();
  bool first = true;
  while (start < raw.size()) {
    std::size_t end = raw.find("\r\n", start);
    std::string_view line(raw.data() + start, end - start);
    FUZZ_CHECK(line.size() <= 998);
    if (in_header) {
      if (line.empty()) {
        in_header = false;
        body = end + 2;
      } else if (line[0] == ' ' || line[0] == '\t') {
        FUZZ_CHECK(!first);
      } else {
        std::size_t colon = line.find(':');
        FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
        for (char c : line.substr(0, colon)) {
          FUZZ_CHECK(c > ' ' && c < 0x7F);
        }
      }
      first = false;
    }
    start = end + 2;
  }
  FUZZ_CHECK(!in_header);
  return body;
}

// GMime reads a display name without the spaces at its ends (they are in
// the encoded words, but a phrase's outer whitespace is not part of it), so
// names are compared without them.
std::string TrimSpaces(std::string_view text) {
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return "";
  return std::string(
      text.substr(begin, text.find_last_not_of(' ') - begin + 1));
}

std::string MailboxName(InternetAddressList* list, int index) {
  FUZZ_CHECK(list != nullptr && internet_address_list_length(list) > index);
  InternetAddress* address = internet_address_list_get_address(list, index);
  FUZZ_CHECK(INTERNET_ADDRESS_IS_MAILBOX(address));
  const char* name = internet_address_get_name(address);
  return TrimSpaces(name ? name : "");
}

std::string MailboxAddr(InternetAddressList* list, int index) {
  InternetAddress* address = internet_address_list_get_address(list, index);
  return internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
}

void CheckParsesBack(const std::string& raw, const ComposeInput& input) {
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(
      raw.data(), static_cast<gsize>(raw.size())));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GObjectPtr<GMimeMessage> message(
      g_mime_parser_construct_message(parser.get(), nullptr));
  FUZZ_CHECK(message != nullptr);

  GMimeObject* part = g_mime_message_get_mime_part(message.get());
  FUZZ_CHECK(part != nullptr && GMIME_IS_TEXT_PART(part));
  const char* charset = g_mime_text_part_get_charset(GMIME_TEXT_PART(part));
  // In ISO-2022-JP the CP932 forms of six characters read as the JIS ones,
  // in the headers and the body alike.
  const bool jis = charset != nullptr && std::string(charset) == "ISO-2022-JP";
  auto as_read = [jis](const std::string& text) {
    return jis ? JisReading(text) : text;
  };

  // The subject is written without the spaces at its ends.
  const char* subject = g_mime_message_get_subject(message.get());
  FUZZ_CHECK_EQ(std::string(subject ? subject : ""),
                as_read(TrimSpaces(Cleaned(input.subject))));

  InternetAddressList* from = g_mime_message_get_from(message.get());
  FUZZ_CHECK_EQ(MailboxName(from, 0),
                as_read(TrimSpaces(Cleaned(input.from.display_name))));
  FUZZ_CHECK_EQ(MailboxAddr(from, 0), input.from.addr_spec);
  InternetAddressList* to = g_mime_message_get_to(message.get());
  FUZZ_CHECK(internet_address_list_length(to) == 2);
  FUZZ_CHECK_EQ(MailboxName(to, 0),
                as_read(TrimSpaces(Cleaned(input.to[0].display_name))));
  FUZZ_CHECK_EQ(MailboxAddr(to, 0), input.to[0].addr_spec);
  FUZZ_CHECK(MailboxName(to, 1).empty());
  FUZZ_CHECK_EQ(MailboxAddr(to, 1), input.to[1].addr_spec);

  char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
  std::string body = text ? text : "";
  g_free(text);
  FUZZ_CHECK_EQ(body, as_read(ExpectedBody(input.note_text.str())));
}

}  // namespace
}  // namespace tavrin

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_mime_init();
  return 0;
}

// The input is cut into a subject, a display name and the body; each is
// made valid UTF-8 first, since the composer's callers only ever hand it
// decoded text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavrin::ComposeInput;
  FuzzedDataProvider provider(data, size);
  ComposeInput input;
  input.subject = tavrin::fuzz::ForceUtf8(provider.ConsumeRandomLengthString());
  std::string name =
      tavrin::fuzz::ForceUtf8(provider.ConsumeRandomLengthString());
  input.note_text =
      tavrin::fuzz::ForceUtf8(provider.ConsumeRemainingBytesAsString());
  input.from = {name, "taro@example.jp"};
  input.to = {{name, "hanako@example.jp"}, {"", "bob@example.com"}};
  tavrin::FixedClock clock;
  for (tavrin::MessageCharset charset :
       {tavrin::MessageCharset::kUtf8, tavrin::MessageCharset::kIso2022Jp,
        tavrin::MessageCharset::kAuto}) {
    input.charset = charset;
    std::string raw = tavrin::ComposeMessage(input, clock);
    // For looking at one saved input: the message as composed.
    if (std::getenv("TAVRIN_FUZZ_VERBOSE") != nullptr) {
      std::fprintf(stderr, "%s\n", raw.c_str());
    }
    tavrin::CheckForm(raw);
    tavrin::CheckParsesBack(raw, input);
  }
  return 0;
}
