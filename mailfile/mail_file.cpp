#include "mailfile/mail_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "common/report.h"
#include "common/text.h"
#include "mailfile/text_decode.h"

namespace tavrin {
namespace {

constexpr char kMailFileUnopenable[] = "メールファイルが開けません。";
constexpr char kFieldError[] = "フィールドエラー";
constexpr char kSignatureUnopenable[] = "署名ファイルが開けません。";

// A file descriptor that closes itself.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads from fd to its end into buffer, which arrives sized for the whole
// file. Returns false only when the very first read fails; a failure later
// on counts as the end of the file.
bool ReadToEnd(int fd, std::string& buffer) {
  std::size_t used = 0;
  bool first = true;
  for (;;) {
    if (used == buffer.size()) buffer.resize(buffer.size() * 2);
    ssize_t got = read(fd, buffer.data() + used, buffer.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && first) return false;
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
    first = false;
  }
  buffer.resize(used);
  return true;
}

// A large buffer is touched from end to end right after it is allocated, and
// on common virtual machines the page faults of that first touch cost more
// than reading the file. Asking for transparent huge pages over the buffer,
// before it is touched, removes most of them. Only advice: failure is fine.
void AdviseHugePages(std::string& buffer) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (buffer.capacity() < 2 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + buffer.capacity()) & ~(kHugePage - 1);
  if (end > begin) {
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
}

// The whole content of a file, read in one go and closed before returning;
// nothing when it cannot be opened, is a folder, its first read fails or it
// does not fit in memory.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  FileHandle file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct stat info;
  if (fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
    return std::nullopt;
  }
  // One spare byte lets the read that sees the end of a regular file, and
  // the CR that a last line without a line end gets, fit without growing.
  std::size_t initial = 64 * 1024;
  if (S_ISREG(info.st_mode) && info.st_size >= 0) {
    initial = static_cast<std::size_t>(info.st_size) + 1;
  }
  try {
    std::string buffer;
    buffer.reserve(initial);
    AdviseHugePages(buffer);
    buffer.resize(initial);
    if (!ReadToEnd(file.get(), buffer)) return std::nullopt;
    return buffer;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// Rewrites text from position `from` on into the start of text, with each
// line end (CR LF, LF or a lone CR) turned into one CR and a CR added after
// a last line that has no line end. Working in place keeps a large body in
// one buffer instead of two.
void MakeLinesInPlace(std::string& text, std::size_t from) {
  char* p = text.data();
  const std::size_t n = text.size();
  std::size_t w = 0;
  std::size_t r = from;
  while (r < n) {
    const void* cr = std::memchr(p + r, '\r', n - r);
    const std::size_t end = cr ? static_cast<const char*>(cr) - p : n;
    // Between two CRs only LF can end a line, and it becomes a CR.
    const std::size_t length = end - r;
    if (w != r) std::memmove(p + w, p + r, length);
    char* span = p + w;
    for (std::size_t i = 0; i < length; ++i) {
      span[i] = span[i] == '\n' ? '\r' : span[i];
    }
    w += length;
    r = end;
    if (r < n) {
      p[w++] = '\r';
      ++r;
      if (r < n && p[r] == '\n') ++r;
    }
  }
  text.resize(w);
  if (w > 0 && text.back() != '\r') text.push_back('\r');
}

// The header of a mail file: where the body starts, and whether a "SUB:"
// line was seen.
struct Header {
  bool has_subject = false;
  std::size_t body_start = 0;
};

// Reads the header lines of text: recipients of every "TO:" line go to
// data, the "SUB:" line sets the subject and ends the header.
Header ReadHeader(std::string_view text, MailData& data) {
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
      data.Subject = std::string(line.substr(4));
      header.has_subject = true;
      header.body_start = pos;
      return header;
    }
    if (StartsWithKeyword(line, "TO:")) {
      AddRecipients(std::string(line.substr(3)), data);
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

// Reads the signature file into SignText; when it cannot be read, reports
// that and leaves SignText as it was.
void ReadSignature(const std::string& sign_file, MailData& data) {
  try {
    std::optional<std::string> sign = ReadWholeFile(sign_file);
    if (sign) {
      std::string text = DecodeToUtf8(std::move(*sign), LocaleCodeset());
      sign.reset();
      MakeLinesInPlace(text, 0);
      data.SignText = std::move(text);
      return;
    }
  } catch (const std::bad_alloc&) {
    // A signature too large to hold is one that cannot be read.
  }
  ReportError(kSignatureUnopenable, Outcome::kSignatureUnopenable);
}

int16_t ReadMailFileOrThrow(const std::string& mail_file,
                            const std::string& sign_file, MailData& data) {
  std::optional<std::string> raw = ReadWholeFile(mail_file);
  if (!raw) {
    ReportError(kMailFileUnopenable, Outcome::kMailFileUnopenable);
    return -1;
  }
  data.Recipients.clear();
  data.RecipientCount = 0;
  std::string text = DecodeToUtf8(std::move(*raw), LocaleCodeset());
  raw.reset();

  Header header = ReadHeader(text, data);
  if (!header.has_subject || data.RecipientCount == 0) {
    ReportError(kFieldError, Outcome::kFieldError);
    return -1;
  }
  MakeLinesInPlace(text, header.body_start);
  data.BodyText = std::move(text);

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
