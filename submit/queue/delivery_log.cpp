#include "submit/queue/delivery_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/folders.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/user_dirs.h"

namespace tavrin {
namespace {

// Fields come from servers and mail files: a tab or a line break inside
// one would forge a field or a line, so every control character becomes
// "?".
void AppendField(std::string& line, std::string_view field) {
  line += '\t';
  if (field.empty()) {
    line += '-';
    return;
  }
  for (char c : field) {
    unsigned char byte = static_cast<unsigned char>(c);
    line += byte < 0x20 || byte == 0x7f ? '?' : c;
  }
}

const char* ResultWord(DeliveryResult result) {
  switch (result) {
    case DeliveryResult::kSent:
      return "sent";
    case DeliveryResult::kDeferred:
      return "deferred";
    case DeliveryResult::kRefused:
      return "refused";
    case DeliveryResult::kExpired:
      return "expired";
  }
  return "?";
}

}  // namespace

std::string DeliveryLogPath() { return StateHome() + "/tavrin/delivery.log"; }

bool DeliveryLog::Append(std::time_t when, std::string_view message_id,
                         std::string_view recipient, DeliveryResult result,
                         std::string_view reply, std::string_view queue_id) {
  std::tm utc{};
  char stamp[32] = "?";
  if (::gmtime_r(&when, &utc)) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  }
  std::string line = stamp;
  AppendField(line, message_id);
  AppendField(line, recipient);
  AppendField(line, ResultWord(result));
  AppendField(line, reply);
  AppendField(line, queue_id);
  line += '\n';

  if (fd_.get() < 0) {
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    fd_.Reset(::open(path_.c_str(), flags, 0600));
    if (fd_.get() < 0 && errno == ENOENT) {
      const std::size_t slash = path_.rfind('/');
      if (slash != std::string::npos && slash > 0) {
        MakeFolders(path_.substr(0, slash));
      }
      fd_.Reset(::open(path_.c_str(), flags, 0600));
    }
    if (fd_.get() < 0) return false;
  }
  ssize_t n;
  do {
    n = ::write(fd_.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(line.size());
}

std::string MessageIdOf(std::string_view message) {
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t end = message.find('\n', pos);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header
    if (StartsWithKeyword(line, "MESSAGE-ID:")) {
      std::size_t open = line.find('<');
      std::size_t close = line.find('>', open);
      if (open != std::string_view::npos && close != std::string_view::npos) {
        return std::string(line.substr(open, close - open + 1));
      }
    }
    pos = end + 1;
  }
  return std::string();
}

}  // namespace tavrin
