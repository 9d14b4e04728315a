// The reply reader. A reply is complete only at the CR LF (or LF) of its last
// line ("250 ..."); every line before it is "250-...". Server text later goes
// into Japanese messages, so only printable ASCII is kept of it.
#include "submit/smtp/reply.h"

namespace tavrin {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A reply code as RFC 5321 allows it: 2xx to 5xx, second digit 0 to 5.
bool ValidCode(std::string_view line) {
  if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) ||
      !IsDigit(line[2])) {
    return false;
  }
  if (line[0] < '2' || line[0] > '5' || line[1] > '5') return false;
  return line.size() == 3 || line[3] == ' ' || line[3] == '-';
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  }
  return out;
}

// "4.3.0" at the start of text, its class the code's first digit.
std::string EnhancedCode(int code, std::string_view text) {
  std::size_t i = 0;
  auto number = [&](std::size_t max) {
    std::size_t from = i;
    while (i < text.size() && IsDigit(text[i]) && i - from < max) ++i;
    return i > from;
  };
  if (!number(1) || text[0] - '0' != code / 100) return {};
  if (i >= text.size() || text[i++] != '.' || !number(3)) return {};
  if (i >= text.size() || text[i++] != '.' || !number(3)) return {};
  if (i < text.size() && text[i] != ' ') return {};
  return std::string(text.substr(0, i));
}

}  // namespace

std::string JoinedReplyText(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (line.empty() || text.size() + 1 >= kMaxReplyText) continue;
    if (!text.empty()) text.push_back(' ');
    text.append(line, 0, kMaxReplyText - text.size());
  }
  return text;
}

std::size_t SmtpReplyReader::WholeReplies() const {
  std::string_view rest(buffer_.data() + start_, buffer_.size() - start_);
  std::size_t count = 0;
  for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos;
       rest.remove_prefix(lf + 1)) {
    std::string_view line = rest.substr(0, lf);
    if (line.size() < 4 || line[3] != '-') ++count;
  }
  return count;
}

std::string SmtpReply::Quoted() const {
  return std::to_string(code) + (text.empty() ? "" : " " + text);
}

bool SmtpReplyReader::Append(std::string_view bytes) {
  if (broken_) return false;
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  if (buffered() + bytes.size() > kMaxBuffered) {
    broken_ = true;
    return false;
  }
  buffer_.append(bytes);
  return true;
}

void SmtpReplyReader::Clear() {
  buffer_.clear();
  start_ = 0;
  broken_ = false;
}

// The next line from `from` (without its line end), or kNeedMore when no
// line end has come yet.
SmtpReplyReader::Status SmtpReplyReader::TakeLine(std::string_view* line) {
  std::string_view rest(buffer_.data() + start_, buffer_.size() - start_);
  std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) {
    return rest.size() > kMaxReplyLine + 1 ? Status::kMalformed
                                           : Status::kNeedMore;
  }
  std::string_view got = rest.substr(0, lf);
  if (!got.empty() && got.back() == '\r') got.remove_suffix(1);
  if (got.size() > kMaxReplyLine) return Status::kMalformed;
  *line = got;
  start_ += lf + 1;
  return Status::kReply;
}

SmtpReplyReader::Status SmtpReplyReader::Next(SmtpReply* reply) {
  if (broken_) return Status::kMalformed;
  const std::size_t begin = start_;
  SmtpReply got;
  for (;;) {
    std::string_view line;
    Status s = TakeLine(&line);
    if (s == Status::kNeedMore) {
      start_ = begin;  // the reply is read again when it is whole
      return s;
    }
    if (s == Status::kMalformed || !ValidCode(line)) {
      broken_ = true;
      return Status::kMalformed;
    }
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (got.lines.empty()) {
      got.code = code;
    } else if (code != got.code || got.lines.size() >= kMaxReplyLines) {
      broken_ = true;
      return Status::kMalformed;
    }
    std::string text = Printable(line.size() > 4 ? line.substr(4) : "");
    if (got.lines.empty()) got.enhanced = EnhancedCode(code, text);
    got.lines.push_back(std::move(text));
    if (line.size() == 3 || line[3] == ' ') break;
  }
  got.text = JoinedReplyText(got.lines);
  *reply = std::move(got);
  return Status::kReply;
}

}  // namespace tavrin
