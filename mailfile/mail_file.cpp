#include "mailfile/mail_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/line_text.h"
#include "common/printable.h"
#include "common/read_file.h"
#include "common/report.h"
#include "common/text.h"
#include "mailfile/legacy_threads.h"
#include "mailfile/text_decode.h"

namespace tavrin {
namespace {

constexpr char kMailFileUnopenable[] = "メールファイルが開けません。";
constexpr char kFieldError[] = "フィールドエラー";
constexpr char kSignatureUnopenable[] = "署名ファイルが開けません。";

// The header of a mail file: where the body starts, and whether a "SUB:"
// line was seen.
struct Header {
  bool has_subject = false;
  std::size_t body_start = 0;
};

// Reads the header lines of text: recipients of every "TO:" line go to
// data, the "SUB:" line sets the subject and ends the header. Without data,
// only finds where the body starts.
Header ReadHeader(std::string_view text, MailData* data) {
  Header header;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    if (pos < text.size()) {
      pos += text.compare(pos, 2, "\r\n") == 0 ? 2 : 1;
    }
    if (StartsWithKeyword(line, "SUB:")) {
      if (data) data->Subject = std::string(line.substr(4));
      header.has_subject = true;
      header.body_start = pos;
      return header;
    }
    if (data && StartsWithKeyword(line, "TO:")) {
      AddRecipients(std::string(line.substr(3)), *data);
    }
  }
  return header;
}

// The rule of TakeToken on a view, so that a long list is taken apart in
// linear time.
std::string_view TakeTokenView(std::string_view& text, char separator) {
  std::size_t at = text.find(separator);
  std::string_view token = text.substr(0, at);
  text =
      at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
  return token;
}

// Tells the user which lines held bytes that no reading could decode (now
// U+FFFD), so a damaged file does not go out unnoticed; the send goes on.
void WarnUndecodable(const char* what, const std::string& path,
                     const std::vector<std::size_t>& lines) {
  if (lines.empty()) return;
  constexpr std::size_t kShown = 10;
  std::string list;
  for (std::size_t i = 0; i < lines.size() && i < kShown; ++i) {
    if (i > 0) list += "、";
    list += std::to_string(lines[i]);
  }
  list += " 行目";
  if (lines.size() > kShown) {
    list += " (ほか " + std::to_string(lines.size() - kShown) + " 行)";
  }
  ReportWarning(std::string(what) + " " + path + " の " + list +
                "に文字として読めないバイトがあったため、\uFFFD "
                "に置き換えました。");
}

// The text of a mail or signature file, decoded, and the shape of its
// lines from tail_from on when that was counted while decoding. A large
// file in another character set is decoded only as far as its header
// (text), and the rest stays in the file, decoded as it is used.
struct DecodedFile {
  std::shared_ptr<const TextStore> store;
  std::string_view text;
  std::size_t tail_from = 0;
  std::optional<LineText::Shape> tail_shape;
  LineText rest;  // the lines after text

  // The lines of text from `from` on, with their shape when it is known,
  // and the rest after them.
  LineText LinesFrom(std::size_t from) const {
    LineText lines(store, text.substr(from),
                   from == tail_from ? tail_shape : std::nullopt);
    lines.Append(rest);
    return lines;
  }
};

// The decoded file of a mail file left in its slices (see
// InPlaceText::sliced): its first slices decoded, up to the one that holds
// the "SUB:" line (every slice when none does), so that the header reads
// as in the whole text, and the others left to be decoded as they are used.
DecodedFile Sliced(std::shared_ptr<const TextStore> file,
                   const SlicedText& sliced) {
  std::string head;
  std::size_t next = 0;
  while (next < sliced.slices.size()) {
    // Each slice begins a line, so the first "SUB:" line lies wholly in
    // the first slice that begins one.
    const std::size_t from = head.size();
    DecodeSlice(sliced.code, sliced.slices[next++].bytes, head);
    if (ReadHeader(std::string_view(head).substr(from), nullptr).has_subject) {
      break;
    }
  }
  DecodedFile result;
  result.store = TextStore::OfString(std::move(head));
  result.text = result.store->bytes();
  result.tail_from = SIZE_MAX;
  result.rest = SlicesText(std::move(file), sliced, next);
  return result;
}

// Decodes a mail or signature file: the file's own bytes where they are
// UTF-8 already (a map of the file stays a map), else the decoded copy; the
// shape of the lines from octet shape_from of the file on is counted on the
// way where it can be. Warns about what could not be decoded.
DecodedFile Decode(FileContent& file, const char* what, const std::string& path,
                   std::size_t shape_from) {
  std::vector<std::size_t> bad_lines;
  InPlaceText found;
  found.shape_from = shape_from;
  found.mapped = file.map != nullptr;
  std::optional<std::string> decoded =
      DecodeToUtf8InPlace(file.bytes(), LocaleCodeset(), found, &bad_lines);
  WarnUndecodable(what, path, bad_lines);
  if (found.sliced) {
    std::string().swap(file.text);
    return Sliced(std::move(file.map), *found.sliced);
  }
  DecodedFile result;
  if (decoded) {
    std::string().swap(file.text);
    file.map.reset();
    result.store = TextStore::OfString(std::move(*decoded));
    result.text = result.store->bytes();
    return result;
  }
  if (file.map) {
    result.store = std::move(file.map);
  } else {
    result.store = TextStore::OfString(std::move(file.text));
  }
  result.text = result.store->bytes();
  result.text.remove_prefix(found.bom);
  result.tail_from = shape_from - std::min(shape_from, found.bom);
  result.tail_shape = found.shape;
  return result;
}

// What standard error gets, and the run ends with, when the mail file is
// cut short or rewritten while it is in use; in the locale's character set,
// since it is written as it is.
std::string ChangedText(const std::string& mail_file) {
  return InLocaleCharset(
      "Tavrin: " + std::string(kMailFileUnopenable) + "\n  " +
      Printable(mail_file) +
      " が送信中に書き換えられました (短くなったか、中身が変わりました)"
      "。書きかけのメールは送っていません。\n");
}

// What a report adds to the message about a file that could not be opened:
// which file, and why (missing, a folder, unreadable, over its limit).
std::string ReadDetail(const std::string& path, const FileContent& content) {
  return Printable(path) + " を読めません: " + ReadProblem(content);
}

// What a field error adds: which field is missing.
std::string FieldDetail(const std::string& path, bool has_subject,
                        bool has_recipient) {
  const std::string file = "メールファイル " + Printable(path);
  if (!has_subject && !has_recipient) {
    return file +
           " に「SUB:」の行 (件名) も、宛先を書いた「TO:」の行も"
           "ありません。";
  }
  if (!has_subject) {
    return file +
           " に「SUB:」の行 (件名) がありません。本文はその次の行から"
           "です。";
  }
  return file +
         " の「SUB:」の行より前に、宛先を書いた「TO:」の行がありません。";
}

// Reads the signature file into SignText; when it cannot be read, reports
// that and leaves SignText as it was.
void ReadSignature(const std::string& sign_file, MailData& data) {
  FileContent sign =
      ReadWholeFile(sign_file, kSignatureFileLimit, FileSource::kFileOrStream);
  if (!sign.ok()) {
    ReportError(kSignatureUnopenable, Outcome::kSignatureUnopenable,
                ReadDetail(sign_file, sign));
    return;
  }
  try {
    data.SignText = Decode(sign, "署名ファイル", sign_file, 0).LinesFrom(0);
  } catch (const std::bad_alloc&) {
    // A signature too large to hold is one that cannot be read.
    ReportError(kSignatureUnopenable, Outcome::kSignatureUnopenable);
  }
}

int16_t ReadMailFileOrThrow(const std::string& mail_file,
                            const std::string& sign_file, MailData& data) {
  FileContent raw =
      MapWholeFile(mail_file, kMailFileLimit, FileSource::kFileOrStream,
                   ChangedText(mail_file));
  if (!raw.ok()) {
    ReportError(kMailFileUnopenable, Outcome::kMailFileUnopenable,
                ReadDetail(mail_file, raw));
    return -1;
  }
  data.Recipients.clear();
  data.RecipientCount = 0;
  // Where the body starts is found in the file's bytes first, so that the
  // body's shape can be counted as the bytes are checked (line ends and
  // the keywords are the same octets in every character set read here).
  const std::size_t body_from = ReadHeader(raw.bytes(), nullptr).body_start;
  const DecodedFile decoded =
      Decode(raw, "メールファイル", mail_file, body_from);

  Header header = ReadHeader(decoded.text, &data);
  // Empty pieces of a list are kept as entries but name nobody, so a file
  // whose "TO:" lines hold only those has no recipient.
  const bool has_recipient =
      std::any_of(data.Recipients.begin(), data.Recipients.end(),
                  [](const std::string& name) { return !name.empty(); });
  if (!header.has_subject || !has_recipient) {
    ReportError(kFieldError, Outcome::kFieldError,
                FieldDetail(mail_file, header.has_subject, has_recipient));
    return -1;
  }
  data.BodyText = decoded.LinesFrom(header.body_start);

  if (!sign_file.empty()) ReadSignature(sign_file, data);
  return 0;
}

}  // namespace

int16_t ReadMailFile(const std::string& mail_file, const std::string& sign_file,
                     MailData& data) {
  try {
    return ReadMailFileOrThrow(mail_file, sign_file, data);
  } catch (const std::bad_alloc&) {
    // A mail file too large to hold cannot be used.
    ReportError(kMailFileUnopenable, Outcome::kMailFileUnopenable);
    return -1;
  }
}

void AddRecipients(std::string list, MailData& data) {
  std::string_view rest = list;
  while (!rest.empty()) {
    data.Recipients.push_back(Trim(TakeTokenView(rest, ';')));
    data.RecipientCount = data.Recipients.size();
  }
}

std::string TakeToken(std::string& text, char separator) {
  std::string_view rest = text;
  std::string token(TakeTokenView(rest, separator));
  text = std::string(rest);
  return token;
}

}  // namespace tavrin
