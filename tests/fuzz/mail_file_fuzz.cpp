// Fuzzes the mail file reader and the text decoder on any bytes.
#include <algorithm>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mail_data.h"
#include "common/report.h"
#include "mailfile/jis_text.h"
#include "mailfile/legacy_threads.h"
#include "mailfile/mail_file.h"
#include "mailfile/text_decode.h"
#include "tests/fuzz/fuzz_check.h"

namespace tavrin {
namespace {

constexpr char kFieldError[] = "フィールドエラー";
constexpr char kSignatureUnopenable[] = "署名ファイルが開けません。";

bool EndsWithCrOrEmpty(const std::string& text) {
  return text.empty() || text.back() == '\r';
}

// Text made of lines that each end in one CR: no LF anywhere.
bool IsCrLines(const std::string& text) {
  return EndsWithCrOrEmpty(text) && text.find('\n') == std::string::npos;
}

void CheckRecipient(const std::string& name) {
  FUZZ_CHECK(fuzz::IsUtf8(name));
  FUZZ_CHECK(name.find_first_of("\r\n;") == std::string::npos);
  FUZZ_CHECK(name.empty() || (name.front() != ' ' && name.back() != ' '));
}

// Reads the input as a mail file, with the same file as its signature for
// odd-sized inputs and a missing signature file for even-sized ones.
void CheckMailFile(const std::string& input) {
  const std::string path = fuzz::TempFolder() + "/mail.txt";
  const std::string missing = fuzz::TempFolder() + "/no-such-signature.txt";
  fuzz::WriteFile(path, input);
  const bool own_signature = input.size() % 2 == 1;

  CollectingReporter reporter;
  Reporter* previous = SetReporter(&reporter);
  ResetOutcomes();
  MailData data;
  int16_t result = ReadMailFile(path, own_signature ? path : missing, data);
  SetReporter(previous);
  ::unlink(path.c_str());

  FUZZ_CHECK(result == 0 || result == -1);
  FUZZ_CHECK(data.RecipientCount == data.Recipients.size());
  FUZZ_CHECK(reporter.texts.size() == ReportedOutcomes().size());
  if (result == -1) {
    // The file exists, so the only way to fail is a field error.
    FUZZ_CHECK(reporter.texts.size() == 1);
    FUZZ_CHECK(reporter.texts[0] == kFieldError);
    return;
  }
  FUZZ_CHECK(data.RecipientCount >= 1);
  for (const std::string& name : data.Recipients) CheckRecipient(name);
  FUZZ_CHECK(fuzz::IsUtf8(data.Subject));
  FUZZ_CHECK(data.Subject.find_first_of("\r\n") == std::string::npos);
  const std::string body = data.BodyText.str();
  // A shape counted while the file was checked is the one the lines have.
  data.BodyText.ForEachRun(
      [](std::string_view lines, const LineText::Piece& piece) {
        FUZZ_CHECK(piece.size == lines.size());
        if (piece.shape) FUZZ_CHECK(*piece.shape == LineText::ShapeOf(lines));
        return true;
      });
  FUZZ_CHECK(fuzz::IsUtf8(body));
  FUZZ_CHECK(IsCrLines(body));
  if (own_signature) {
    FUZZ_CHECK(reporter.texts.empty());
    const std::string sign = data.SignText.str();
    FUZZ_CHECK(fuzz::IsUtf8(sign));
    FUZZ_CHECK(IsCrLines(sign));
    FUZZ_CHECK(!data.SignText.empty());  // the file holds at least SUB:
  } else {
    FUZZ_CHECK(reporter.texts.size() == 1);
    FUZZ_CHECK(reporter.texts[0] == kSignatureUnopenable);
    FUZZ_CHECK(data.SignText.empty());
  }
}

// A large file's reading on threads, in parts cut after line ends, gives
// what one reading of the whole gives, offsets and counts included.
void CheckThreadedReading(const std::string& input) {
  for (bool eucjp : {false, true}) {
    std::string whole;
    std::vector<std::size_t> whole_offsets;
    EucJpReading reading;
    if (eucjp) {
      reading = ReadEucJp(input, &whole, &whole_offsets);
    } else {
      reading.bad = ReadCp932(input, &whole, &whole_offsets);
    }
    std::string text;
    std::vector<std::size_t> offsets;
    const EucJpReading threaded =
        ReadOnThreads(eucjp, input, false, text, &offsets, 3);
    FUZZ_CHECK(text == whole && offsets == whole_offsets);
    FUZZ_CHECK(threaded.bad == reading.bad &&
               threaded.characters == reading.characters &&
               threaded.kana == reading.kana);
    // The same reading left in slices: their texts joined are the text.
    SlicedText sliced;
    std::vector<std::size_t> sliced_offsets;
    const std::optional<EucJpReading> in_slices =
        SliceOnThreads(eucjp ? LegacyCode::kEucJp : LegacyCode::kCp932, input,
                       false, sliced, &sliced_offsets, 3);
    FUZZ_CHECK(in_slices && in_slices->bad == reading.bad &&
               in_slices->kana == reading.kana);
    FUZZ_CHECK(sliced_offsets == whole_offsets);
    std::string joined;
    for (const DecodedSlice& slice : sliced.slices) {
      const std::size_t from = joined.size();
      DecodeSlice(sliced.code, slice.bytes, joined);
      FUZZ_CHECK(joined.size() - from == slice.size);
      FUZZ_CHECK(LineText::ShapeOf(std::string_view(joined).substr(from)) ==
                 slice.shape);
    }
    FUZZ_CHECK(joined == whole);
  }
  FUZZ_CHECK(ReadIso2022JpOnThreads(input, false, 3) == ReadIso2022Jp(input));
}

void CheckDecode(const std::string& input) {
  for (const char* codeset : {"UTF-8", "EUC-JP", "SHIFT_JIS"}) {
    std::string text = DecodeToUtf8(input, codeset);
    FUZZ_CHECK(fuzz::IsUtf8(text));
    // Decoding never loses a whole non-empty input, but for a byte order
    // mark or ISO-2022-JP escapes that hold no character.
    FUZZ_CHECK(input.empty() || !text.empty() || input == "\xEF\xBB\xBF" ||
               ReadIso2022Jp(input) == std::string());
    // ISO-2022-JP reads the same under every locale.
    if (std::optional<std::string> jis = ReadIso2022Jp(input)) {
      FUZZ_CHECK(text == *jis);
    }
    // The lines named for undecodable bytes are in order, each once, and
    // there are some exactly when a byte was replaced.
    std::vector<std::size_t> lines;
    FUZZ_CHECK(DecodeToUtf8(input, codeset, &lines) == text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      FUZZ_CHECK(lines[i] >= 1 && (i == 0 || lines[i] > lines[i - 1]));
    }
    if (!lines.empty()) {
      FUZZ_CHECK(text.find("\xEF\xBF\xBD") != std::string::npos);
    }
    // Left in place exactly when the text is the input after its BOM, and
    // a shape counted on the way is the one its lines have.
    InPlaceText found;
    const std::size_t line_end = input.find('\n');
    found.shape_from = line_end == std::string::npos ? 0 : line_end + 1;
    std::optional<std::string> decoded =
        DecodeToUtf8InPlace(input, codeset, found);
    if (decoded) {
      FUZZ_CHECK(*decoded == text);
      FUZZ_CHECK(!found.shape);
    } else {
      FUZZ_CHECK(std::string_view(input).substr(found.bom) == text);
      if (found.shape) {
        FUZZ_CHECK(*found.shape ==
                   LineText::ShapeOf(std::string_view(input).substr(
                       std::max(found.shape_from, found.bom))));
      }
    }
  }
}

}  // namespace
}  // namespace tavrin

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A UTF-8 locale, as on a current desktop: that is where bytes that are
  // not UTF-8 fall back to CP932.
  std::setlocale(LC_ALL, "C.UTF-8");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  tavrin::CheckMailFile(input);
  tavrin::CheckDecode(input);
  tavrin::CheckThreadedReading(input);
  return 0;
}
