#include "submit/queue/due_index.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string_view>
#include <utility>

#include "common/file_writer.h"
#include "common/read_file.h"
#include "common/unique_fd.h"
#include "submit/queue/queue_store.h"

namespace tavrin {
namespace {

constexpr std::string_view kHeader = "tavrin-due 2 ";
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

// The next space- or line-ended number of text, or false.
bool Number(std::string_view* text, std::int64_t* value) {
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, *value);
  if (ec != std::errc() || p == end || (*p != ' ' && *p != '\n')) return false;
  text->remove_prefix(static_cast<std::size_t>(p - text->data()) + 1);
  return true;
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

void DueIndex::Load(const std::string& maildir) {
  rows_.clear();
  std::string text;
  if (!ReadIndex(IndexPath(maildir), &text)) return;
  std::string_view rest = text;
  if (rest.substr(0, kHeader.size()) != kHeader) return;
  rest.remove_prefix(kHeader.size());
  if (!Number(&rest, &written_ns_) || !Number(&rest, &folder_.ino) ||
      !Number(&rest, &folder_.mtime_ns) || !Number(&rest, &folder_.ctime_ns)) {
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
    if (!Number(&rest, &row.queued) || !Number(&rest, &row.due) ||
        !Number(&rest, &owes) || !Number(&rest, &row.written_ns) ||
        !Number(&rest, &row.stamp.ino) || !Number(&rest, &row.stamp.size) ||
        !Number(&rest, &row.stamp.mtime_ns) ||
        !Number(&rest, &row.stamp.ctime_ns)) {
      return;  // a cut or damaged index counts for nothing
    }
    row.owes = owes != 0;
    rows.emplace(std::move(id), row);
  }
  rows_ = std::move(rows);
}

const DueRow* DueIndex::Trusted(const std::string& id,
                                const EnvelopeStamp& stamp) const {
  auto it = rows_.find(id);
  if (it == rows_.end() || !(it->second.stamp == stamp)) return nullptr;
  // A change in the same clock tick as the index could be one the index
  // never saw with the same times: only older ones are trusted.
  if (stamp.ctime_ns >= written_ns_ - kSecond) return nullptr;
  return &it->second;
}

bool DueIndex::FolderUnchanged(const struct stat& queue) const {
  EnvelopeStamp now = StampOf(queue);
  return now.ino == folder_.ino && now.mtime_ns == folder_.mtime_ns &&
         now.ctime_ns == folder_.ctime_ns &&
         folder_.ctime_ns < written_ns_ - kSecond;
}

const DueRow* DueIndex::TrustedAsIs(const std::string& id) const {
  auto it = rows_.find(id);
  if (it == rows_.end()) return nullptr;
  if (it->second.stamp.ctime_ns >= written_ns_ - kSecond) return nullptr;
  return &it->second;
}

bool DueIndex::QueueUnchanged(const std::string& maildir) const {
  struct stat st;
  return !rows_.empty() && ::stat((maildir + "/queue").c_str(), &st) == 0 &&
         FolderUnchanged(st);
}

bool DueIndex::Outdated(const std::string& maildir) const {
  struct stat st;
  if (::stat((maildir + "/queue").c_str(), &st) != 0) return false;
  if (FolderUnchanged(st)) return false;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Ns(st.st_ctim) < Ns(now) - kSecond;
}

void DueIndex::Save(const std::string& maildir,
                    const std::unordered_map<std::string, DueRow>& rows) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // queue/ as it is now, after every change of this flush: while it stays
  // so, no envelope in it was put in place or removed.
  struct stat queue {};
  ::stat((maildir + "/queue").c_str(), &queue);
  const EnvelopeStamp folder = StampOf(queue);
  std::string text(kHeader);
  text.reserve(rows.size() * 120);
  text += std::to_string(Ns(now)) + " " + std::to_string(folder.ino) + " " +
          std::to_string(folder.mtime_ns) + " " +
          std::to_string(folder.ctime_ns) + "\n";
  for (const auto& [id, row] : rows) {
    char line[256];
    std::snprintf(line, sizeof line, " %lld %lld %d %lld %lld %lld %lld %lld\n",
                  static_cast<long long>(row.queued),
                  static_cast<long long>(row.due), row.owes ? 1 : 0,
                  static_cast<long long>(row.written_ns),
                  static_cast<long long>(row.stamp.ino),
                  static_cast<long long>(row.stamp.size),
                  static_cast<long long>(row.stamp.mtime_ns),
                  static_cast<long long>(row.stamp.ctime_ns));
    text += id;
    text += line;
  }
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
