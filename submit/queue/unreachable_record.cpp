/*
 * Keeps a per-message table of attempt fields in memory and moves it to and from one text file,
 * where rows with the same reply are listed under a single reply line. Load fills the table with
 * no row marked as kept. Apply, Keep and Set mark the rows that still count, and Save writes only
 * the marked ones. A caller therefore has to account for each message still of interest between
 * Load and Save, or its row is dropped.
 */
#include "submit/queue/unreachable_record.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string_view>
#include <vector>

#include "common/file_writer.h"
#include "common/read_file.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "submit/queue/queue_store.h"

namespace tavrin {
namespace {

constexpr std::string_view kHeader = "tavrin-unreachable 1\n";
// A line of the reply that the rows after it were told. Ids are Maildir
// names, never hidden, so no row starts with it.
constexpr std::string_view kReply = ". ";

std::string RecordPath(const std::string& maildir) {
  return maildir + "/unreachable";
}

// Control characters become "?", so a reply stays on its line.
std::string OneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

void UnreachableRecord::Load(const std::string& maildir) {
  rows_.clear();
  changed_ = false;
  UniqueFd fd;
  if (OpenQueueFile(RecordPath(maildir), &fd) != 0) return;
  FileContent content = ReadOpenFile(fd.get(), std::size_t{1} << 30);
  if (!content.ok()) return;
  std::string_view rest = content.text;
  if (rest.substr(0, kHeader.size()) != kHeader) return;
  rest.remove_prefix(kHeader.size());
  // Rows collect in a local map and reach rows_ only after the last line has parsed, so each early
  // return leaves the record empty rather than half filled.
  std::unordered_map<std::string, Row> rows;
  std::string reply;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return;  // cut short
    // A reply line holds for the rows below it until the next one: after ". 421 busy", each row
    // gets "421 busy" as its last_reply.
    if (rest.substr(0, kReply.size()) == kReply) {
      reply = rest.substr(kReply.size(), end - kReply.size());
      rest.remove_prefix(end + 1);
      continue;
    }
    const std::size_t space = rest.find(' ');
    // The second test also catches a line with no space, since find then gives a later line's
    // space or npos, both greater than end.
    if (space == 0 || space > end) return;
    std::string id(rest.substr(0, space));
    rest.remove_prefix(space + 1);
    Row row;
    std::int64_t attempts = 0;
    // The order must match the format in Save: "m1 3 100 400 7 512 8 9" means 3 attempts, last at
    // 100, next at 400, then inode 7, size 512 and the two times.
    if (!TakeNumber(&rest, &attempts) ||
        !TakeNumber(&rest, &row.last_attempt) ||
        !TakeNumber(&rest, &row.next_attempt) ||
        !TakeNumber(&rest, &row.stamp.ino) ||
        !TakeNumber(&rest, &row.stamp.size) ||
        !TakeNumber(&rest, &row.stamp.mtime_ns) ||
        !TakeNumber(&rest, &row.stamp.ctime_ns) || attempts < 0 ||
        attempts > 1000000) {
      return;  // a damaged record counts for nothing
    }
    row.attempts = static_cast<int>(attempts);
    row.last_reply = reply;
    rows.emplace(std::move(id), std::move(row));
  }
  rows_ = std::move(rows);
}

bool UnreachableRecord::Apply(const std::string& id, const EnvelopeStamp& stamp,
                              QueueEnvelope* envelope) {
  auto it = rows_.find(id);
  if (it == rows_.end() || !(it->second.stamp == stamp)) return false;
  Row& row = it->second;
  row.kept = true;
  envelope->attempts = row.attempts;
  envelope->last_attempt = row.last_attempt;
  envelope->next_attempt = row.next_attempt;
  envelope->last_reply = row.last_reply;
  return true;
}

// No stamp is compared here, so the caller must already know that the envelope file is unchanged.
void UnreachableRecord::Keep(const std::string& id) {
  auto it = rows_.find(id);
  if (it != rows_.end()) it->second.kept = true;
}

bool UnreachableRecord::Set(const std::string& id, const EnvelopeStamp& stamp,
                            const QueueEnvelope& envelope) {
  // Load rejects the whole record over one malformed line, so an id that would break its row is
  // refused here; one starting with ". " would be read as a reply.
  if (id.empty() || id[0] == '.') return false;
  for (char c : id) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  Row& row = rows_[id];
  row.stamp = stamp;
  row.attempts = envelope.attempts;
  row.last_attempt = envelope.last_attempt;
  row.next_attempt = envelope.next_attempt;
  row.last_reply = OneLine(envelope.last_reply);
  row.kept = true;
  changed_ = true;
  return true;
}

int UnreachableRecord::Save(const std::string& maildir) {
  // Rows grouped by their reply: one flush's rows share one.
  std::map<std::string_view, std::vector<const std::string*>> by_reply;
  for (const auto& [id, row] : rows_) {
    // The map holds views and pointers into rows_, so rows_ must not change until the text is
    // built.
    if (row.kept) by_reply[row.last_reply].push_back(&id);
  }
  const std::string path = RecordPath(maildir);
  if (by_reply.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  std::string text(kHeader);
  for (const auto& [reply, ids] : by_reply) {
    text += kReply;
    text += reply;
    text += '\n';
    for (const std::string* id : ids) {
      const Row& row = rows_.at(*id);
      // Seven numbers at their longest, with spaces, newline and terminator, take 140 bytes.
      char line[200];
      std::snprintf(line, sizeof line, " %d %lld %lld %lld %lld %lld %lld\n",
                    row.attempts, static_cast<long long>(row.last_attempt),
                    static_cast<long long>(row.next_attempt),
                    static_cast<long long>(row.stamp.ino),
                    static_cast<long long>(row.stamp.size),
                    static_cast<long long>(row.stamp.mtime_ns),
                    static_cast<long long>(row.stamp.ctime_ns));
      text += *id;
      text += line;
    }
  }
  return ReplaceFile(path, text, 0600).error;
}

}  // namespace tavrin
