#include "submit/queue/due_index.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file_writer.h"
#include "common/read_file.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "submit/queue/queue_store.h"

namespace tavrin {
namespace {

constexpr std::string_view kHeader = "tavrin-due 3 ";
constexpr std::int64_t kSecond = 1000000000;

std::string IndexPath(const std::string& maildir) {
  return maildir + "/due-index";
}

std::int64_t Ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * kSecond + t.tv_nsec;
}

// An index larger than this is taken for a damaged one (it holds a short
// line per waiting message) and rebuilt.
constexpr std::size_t kIndexLimit = std::size_t{1} << 30;

bool ReadIndex(const std::string& path, std::string* text) {
  UniqueFd fd;
  if (OpenQueueFile(path, &fd) != 0) return false;
  FileContent content = ReadOpenFile(fd.get(), kIndexLimit);
  if (!content.ok()) return false;
  *text = std::move(content.text);
  return true;
}

// A folder's stamp: the folder and its times (its size says nothing more).
EnvelopeStamp FolderStampOf(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_ino), 0, Ns(st.st_mtim),
          Ns(st.st_ctim)};
}

EnvelopeStamp FolderStamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {-1, 0, -1, -1};
  return FolderStampOf(st);
}

// A folder's stamp as the index's first line holds it: "ino mtime ctime".
bool Folder(std::string_view* text, EnvelopeStamp* stamp) {
  return TakeNumber(text, &stamp->ino) && TakeNumber(text, &stamp->mtime_ns) &&
         TakeNumber(text, &stamp->ctime_ns);
}

std::string FolderText(const EnvelopeStamp& stamp) {
  return std::to_string(stamp.ino) + " " + std::to_string(stamp.mtime_ns) +
         " " + std::to_string(stamp.ctime_ns);
}

// Whether new/ and cur/ of maildir hold the messages of rows and nothing
// else, and all three folders are still as new_folder, cur_folder and
// queue say after the listing: a message stored while this flush ran has
// no row, and must not be hidden by an index that claims the whole queue.
bool HoldsJustTheRows(const std::string& maildir,
                      const std::unordered_map<std::string, DueRow>& rows,
                      const EnvelopeStamp& queue,
                      const EnvelopeStamp& new_folder,
                      const EnvelopeStamp& cur_folder) {
  std::vector<std::string> names;
  for (const char* sub : {"/new", "/cur"}) {
    if (FilesOf(maildir + sub, &names) != 0) return false;
  }
  if (names.size() != rows.size()) return false;
  for (const std::string& name : names) {
    if (!rows.count(IdOf(name))) return false;
  }
  return FolderStamp(maildir + "/queue") == queue &&
         FolderStamp(maildir + "/new") == new_folder &&
         FolderStamp(maildir + "/cur") == cur_folder;
}

}  // namespace

EnvelopeStamp StampOf(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), Ns(st.st_mtim),
          Ns(st.st_ctim)};
}

DueRow RowOf(const QueueEnvelope& envelope, std::int64_t now,
             std::int64_t written_ns, const EnvelopeStamp& stamp) {
  return {envelope.queued, DueTime(envelope, now), !envelope.owed.empty(),
          written_ns, stamp};
}

// The first line: "tavrin-due 3 written queue/ whole new/ cur/ count
// first_due first_queued rows_bytes", each folder as FolderText.
bool DueIndex::ParseHead(std::string_view* text, Head* head) {
  if (text->substr(0, kHeader.size()) != kHeader) return false;
  text->remove_prefix(kHeader.size());
  std::int64_t whole = 0;
  if (!TakeNumber(text, &head->written_ns) || !Folder(text, &head->queue) ||
      !TakeNumber(text, &whole) || !Folder(text, &head->new_folder) ||
      !Folder(text, &head->cur_folder) || !TakeNumber(text, &head->count) ||
      !TakeNumber(text, &head->first_due) ||
      !TakeNumber(text, &head->first_queued) ||
      !TakeNumber(text, &head->rows_bytes)) {
    return false;
  }
  head->whole = whole != 0;
  return true;
}

std::string DueIndex::HeadLine(const Head& head) {
  return std::string(kHeader) + std::to_string(head.written_ns) + " " +
         FolderText(head.queue) + " " + (head.whole ? "1 " : "0 ") +
         FolderText(head.new_folder) + " " + FolderText(head.cur_folder) + " " +
         std::to_string(head.count) + " " + std::to_string(head.first_due) +
         " " + std::to_string(head.first_queued) + " " +
         std::to_string(head.rows_bytes) + "\n";
}

void DueIndex::Load(const std::string& maildir) {
  rows_.clear();
  head_ = Head{};
  std::string text;
  if (!ReadIndex(IndexPath(maildir), &text)) return;
  std::string_view rest = text;
  Head head;
  if (!ParseHead(&rest, &head) ||
      rest.size() != static_cast<std::size_t>(head.rows_bytes)) {
    return;
  }
  std::unordered_map<std::string, DueRow> rows;
  rows.reserve(text.size() / 100);
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    if (space == 0 || space == std::string_view::npos) return;
    std::string id(rest.substr(0, space));
    rest.remove_prefix(space + 1);
    DueRow row;
    std::int64_t owes = 0;
    if (!TakeNumber(&rest, &row.queued) || !TakeNumber(&rest, &row.due) ||
        !TakeNumber(&rest, &owes) || !TakeNumber(&rest, &row.written_ns) ||
        !TakeNumber(&rest, &row.stamp.ino) ||
        !TakeNumber(&rest, &row.stamp.size) ||
        !TakeNumber(&rest, &row.stamp.mtime_ns) ||
        !TakeNumber(&rest, &row.stamp.ctime_ns)) {
      return;  // a cut or damaged index counts for nothing
    }
    row.owes = owes != 0;
    rows.emplace(std::move(id), row);
  }
  head_ = head;
  rows_ = std::move(rows);
}

const DueRow* DueIndex::Trusted(const std::string& id,
                                const EnvelopeStamp& stamp) const {
  auto it = rows_.find(id);
  if (it == rows_.end() || !(it->second.stamp == stamp)) return nullptr;
  // A change in the same clock tick as the index could be one the index
  // never saw with the same times: only older ones are trusted.
  if (stamp.ctime_ns >= head_.written_ns - kSecond) return nullptr;
  return &it->second;
}

bool DueIndex::Same(const struct stat& folder, const EnvelopeStamp& stamp,
                    std::int64_t written_ns) {
  const EnvelopeStamp now = FolderStampOf(folder);
  return now == stamp && stamp.ctime_ns < written_ns - kSecond;
}

std::array<std::pair<const char*, const EnvelopeStamp*>, 3> DueIndex::Folders(
    const Head& head) {
  return {{{"/queue", &head.queue},
           {"/new", &head.new_folder},
           {"/cur", &head.cur_folder}}};
}

bool DueIndex::FolderUnchanged(const struct stat& queue) const {
  return Same(queue, head_.queue, head_.written_ns);
}

const DueRow* DueIndex::TrustedAsIs(const std::string& id) const {
  auto it = rows_.find(id);
  if (it == rows_.end()) return nullptr;
  if (it->second.stamp.ctime_ns >= head_.written_ns - kSecond) return nullptr;
  return &it->second;
}

bool DueIndex::QueueUnchanged(const std::string& maildir) const {
  struct stat st;
  return !rows_.empty() && ::stat((maildir + "/queue").c_str(), &st) == 0 &&
         FolderUnchanged(st);
}

bool DueIndex::Outdated(const std::string& maildir) const {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const auto& [sub, stamp] : Folders(head_)) {
    struct stat st;
    if (::stat((maildir + sub).c_str(), &st) != 0) continue;
    if (!Same(st, *stamp, head_.written_ns) &&
        Ns(st.st_ctim) < Ns(now) - kSecond) {
      return true;
    }
  }
  return false;
}

std::optional<std::int64_t> DueIndex::NoneDue(const std::string& maildir,
                                              std::int64_t now,
                                              std::int64_t lifetime) {
  // The first line only: the rows are not needed when it answers.
  UniqueFd fd;
  if (OpenQueueFile(IndexPath(maildir), &fd) != 0) return std::nullopt;
  char line[1024];
  const ssize_t got = ::pread(fd.get(), line, sizeof line, 0);
  if (got <= 0) return std::nullopt;
  std::string_view text(line, static_cast<std::size_t>(got));
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  text = text.substr(0, end + 1);
  Head head;
  struct stat file;
  if (!ParseHead(&text, &head) || !head.whole ||
      ::fstat(fd.get(), &file) != 0 ||
      file.st_size != static_cast<off_t>(end + 1 + head.rows_bytes)) {
    return std::nullopt;  // not this index's whole file: cut or damaged
  }
  if (head.count > 0 &&
      (head.first_due <= now || now - head.first_queued >= lifetime)) {
    return std::nullopt;
  }
  for (const auto& [sub, stamp] : Folders(head)) {
    struct stat st;
    if (::stat((maildir + sub).c_str(), &st) != 0 ||
        !Same(st, *stamp, head.written_ns)) {
      return std::nullopt;
    }
  }
  return head.count;
}

void DueIndex::Save(const std::string& maildir,
                    const std::unordered_map<std::string, DueRow>& rows) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The folders as they are now, after every change of this flush: while
  // queue/ stays so, no envelope in it was put in place or removed.
  Head head;
  head.written_ns = Ns(now);
  head.queue = FolderStamp(maildir + "/queue");
  head.new_folder = FolderStamp(maildir + "/new");
  head.cur_folder = FolderStamp(maildir + "/cur");
  head.count = static_cast<std::int64_t>(rows.size());
  head.whole = HoldsJustTheRows(maildir, rows, head.queue, head.new_folder,
                                head.cur_folder);
  head.first_due = head.first_queued = std::numeric_limits<std::int64_t>::max();
  std::string body;
  body.reserve(rows.size() * 120);
  for (const auto& [id, row] : rows) {
    head.first_due = std::min(head.first_due, row.due);
    head.first_queued = std::min(head.first_queued, row.queued);
    if (!row.owes) head.whole = false;  // such a message is handled at once
    char line[256];
    std::snprintf(line, sizeof line, " %lld %lld %d %lld %lld %lld %lld %lld\n",
                  static_cast<long long>(row.queued),
                  static_cast<long long>(row.due), row.owes ? 1 : 0,
                  static_cast<long long>(row.written_ns),
                  static_cast<long long>(row.stamp.ino),
                  static_cast<long long>(row.stamp.size),
                  static_cast<long long>(row.stamp.mtime_ns),
                  static_cast<long long>(row.stamp.ctime_ns));
    body += id;
    body += line;
  }
  head.rows_bytes = static_cast<std::int64_t>(body.size());
  const std::string text = HeadLine(head) + body;
  const std::string path = IndexPath(maildir);
  // One flush at a time holds the queue's lock: one temporary name does,
  // and a killed flush's is taken away by the next.
  const std::string temp = path + ".tmp";
  FileSystem& files = Files();
  int fd = -1;
  files.Remove(temp);
  if (files.CreateNew(temp, 0600, &fd) != 0) return;
  int error = files.Write(fd, text);
  if (int closed = files.Close(fd); !error) error = closed;
  if (error || files.Rename(temp, path) != 0) files.Remove(temp);
}

void DueIndex::Remove(const std::string& maildir) {
  Files().Remove(IndexPath(maildir));
}

}  // namespace tavrin
