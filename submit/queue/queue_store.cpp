#include "submit/queue/queue_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "common/file_writer.h"
#include "common/glossary.h"
#include "common/read_file.h"

namespace tavrin {
namespace {

std::string Parent(const std::string& path) {
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  std::string::size_type slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return 0;
  int error = errno;
  if (error == EEXIST) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  }
  if (error != ENOENT) return error;
  std::string parent = Parent(path);
  if (parent == path || parent == "/" || parent == ".") return error;
  if (int e = MakeFolder(parent)) return e;
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  return errno;
}

void SyncFolder(const std::string& path) { Files().SyncFolder(path); }

// Writes data to path through a temporary file in the same folder, synced
// before the rename and the folder after it: a reader sees the old file or
// the new one, never a part, and a crash leaves one of them whole.
int WriteFileAtomically(const std::string& path, const std::string& data) {
  return ReplaceFile(path, data, 0600).error;
}

// An envelope holds one line per recipient, and a mail file (at most 256
// MiB) may name millions: the limit only stops a file that cannot be an
// envelope at all from filling the memory.
constexpr std::size_t kEnvelopeLimit = std::size_t{4} << 30;

bool ReadFile(const std::string& path, std::string* text, int* error,
              std::size_t limit = kEnvelopeLimit,
              EnvelopeStamp* stamp = nullptr) {
  UniqueFd fd;
  struct stat st;
  if ((*error = OpenQueueFile(path, &fd, &st))) return false;
  if (stamp) *stamp = StampOf(st);
  FileContent content = ReadOpenFile(fd.get(), limit);
  if (!content.ok()) {
    *error = content.status == ReadStatus::kTooLarge ? EFBIG
             : content.error != 0                    ? content.error
                                                     : EIO;
    return false;
  }
  *text = std::move(content.text);
  return true;
}

std::string EnvelopePath(const std::string& maildir, const std::string& id) {
  return maildir + "/queue/" + id;
}

// Moves file into maildir's new/ as name: one rename, or where the two lie
// on different file systems a synced copy renamed into place, then the
// original removed.
int MoveIntoMaildir(const std::string& file, const std::string& maildir,
                    const std::string& name, bool sync) {
  const std::string target = maildir + "/new/" + name;
  const int renamed = Files().Rename(file, target);
  if (renamed == 0) {
    if (sync) SyncFolder(maildir + "/new");
    return 0;
  }
  if (renamed != EXDEV) return renamed;
  std::string data;
  int error = 0;
  if (!ReadFile(file, &data, &error, SIZE_MAX)) return error;
  // Another file system: a copy, durable before the original goes.
  if ((error = ReplaceFile(target, data, 0600).error)) return error;
  ::unlink(file.c_str());
  return 0;
}

}  // namespace

std::string IdOf(const std::string& name) {
  return name.substr(0, name.find(':'));
}

namespace {

// Appends the regular, not hidden files of dir to names, and closes it.
void TakeFiles(DIR* dir, std::vector<std::string>* names) {
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) !=
              0 ||
          !S_ISREG(st.st_mode)) {
        continue;
      }
    } else if (entry->d_type != DT_REG) {
      continue;  // a link, a FIFO, a folder: nothing the queue made
    }
    names->push_back(entry->d_name);
  }
  ::closedir(dir);
}

}  // namespace

int FilesOf(const std::string& folder, std::vector<std::string>* names) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return errno;
  TakeFiles(dir, names);
  return 0;
}

int FilesAt(int folder, std::vector<std::string>* names) {
  const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return errno;
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    const int error = errno;
    ::close(own);
    return error;
  }
  // A duplicate shares the folder's read position: from the start.
  ::rewinddir(dir);
  TakeFiles(dir, names);
  return 0;
}

int OpenQueueFile(const std::string& path, UniqueFd* fd, struct stat* got) {
  // O_NONBLOCK: a FIFO put in place of a queue file must not hold the
  // flush (and its lock) waiting for a writer.
  fd->Reset(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd->get() < 0) return errno;
  struct stat own;
  struct stat& st = got ? *got : own;
  if (::fstat(fd->get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) {
    fd->Reset();
    return kNotARegularFile;
  }
  return 0;
}

std::string QueueFileProblem(int error) {
  if (error == kNotARegularFile) return "普通のファイルではありません";
  if (error == ELOOP) return "シンボリックリンクです";
  return glossary::SystemErrorText(error);
}

std::string CheckQueueFolder(const std::string& maildir) {
  const uid_t me = ::geteuid();
  for (const char* sub : {"", "/tmp", "/new", "/cur", "/queue"}) {
    const std::string folder = maildir + sub;
    struct stat st;
    // The Maildir itself may be reached through a link of the user's; the
    // folders inside it must be folders of their own.
    const int got =
        *sub ? ::lstat(folder.c_str(), &st) : ::stat(folder.c_str(), &st);
    // What is missing or no folder is for the caller to make or report
    // (a folder that cannot be made is told with what to fix).
    if (got != 0 || !S_ISDIR(st.st_mode)) continue;
    if (st.st_uid != me) {
      return "キューのフォルダー " + folder + " はこのユーザー (uid " +
             std::to_string(me) + ") ではなく uid " +
             std::to_string(st.st_uid) +
             " のものなので使いません。自分のフォルダーを [Outbox] folder= "
             "に書いてください。";
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o",
                    static_cast<unsigned>(st.st_mode & 07777));
      return "キューのフォルダー " + folder +
             " はほかのユーザーも書き込める (" + mode +
             ") ので使いません。chmod go-w " + folder + " で直してください。";
    }
  }
  return std::string();
}

QueueFolders QueueFoldersOf(const std::string& outbox) {
  std::string trimmed = outbox;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string parent = Parent(trimmed);
  const std::string base = parent == "/" ? "" : parent;
  return {trimmed, base + "/sent", base + "/failed"};
}

int MakeQueueMaildir(const std::string& maildir) {
  if (maildir.empty()) return ENOENT;
  for (const char* sub : {"", "/tmp", "/new", "/cur", "/queue"}) {
    if (int error = MakeFolder(maildir + sub)) return error;
  }
  return 0;
}

int WriteEnvelopeFile(const std::string& maildir, const std::string& id,
                      const QueueEnvelope& envelope) {
  return WriteFileAtomically(EnvelopePath(maildir, id),
                             FormatQueueEnvelope(envelope));
}

void RemoveEnvelopeFile(const std::string& maildir, const std::string& id) {
  Files().Remove(EnvelopePath(maildir, id));
}

void LoadEnvelope(const std::string& maildir, QueueEntry* entry,
                  UnreachableRecord* record) {
  entry->indexed.reset();
  std::string text;
  int error = 0;
  if (!ReadFile(EnvelopePath(maildir, entry->id), &text, &error, kEnvelopeLimit,
                &entry->stamp)) {
    entry->problem =
        error == ENOENT
            ? "送信先を記録したファイル (queue/" + entry->id +
                  ") がありません。Tavrin 以外が置いたメールか、以前の版が"
                  "保存したメールです。"
            : "送信先を記録したファイル (queue/" + entry->id +
                  ") を読めません (" + QueueFileProblem(error) + ")。";
  } else if (!(entry->envelope = ParseQueueEnvelope(text))) {
    entry->problem = "送信先を記録したファイル (queue/" + entry->id +
                     ") の形式が正しくありません。";
  } else if (record) {
    record->Apply(entry->id, entry->stamp, &*entry->envelope);
  }
}

int ListQueue(const std::string& maildir, std::vector<QueueEntry>* entries,
              const std::unordered_set<std::string>* skip,
              const DueIndex* index, UnreachableRecord* record) {
  entries->clear();
  UnreachableRecord own;
  if (!record) {
    own.Load(maildir);
    record = &own;
  }
  UniqueFd queue;
  // queue/ unchanged since the index: its rows stand without a look at
  // each envelope.
  bool as_is = false;
  if (index && !index->empty()) {
    queue.Reset(::open((maildir + "/queue").c_str(),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    as_is = queue.valid() && ::fstat(queue.get(), &st) == 0 &&
            index->FolderUnchanged(st);
  }
  for (const char* sub : {"/new", "/cur"}) {
    std::vector<std::string> names;
    const std::string folder = maildir + sub;
    if (int error = FilesOf(folder, &names)) {
      if (error == ENOENT) continue;  // nothing was ever queued
      return error;
    }
    entries->reserve(entries->size() + names.size());
    for (const std::string& name : names) {
      QueueEntry entry;
      entry.id = IdOf(name);
      if (skip && skip->count(entry.id)) continue;
      entry.path = folder + "/" + name;
      struct stat st;
      if (as_is) {
        if (const DueRow* row = index->TrustedAsIs(entry.id)) {
          entry.indexed = *row;
          entry.stamp = row->stamp;
          entry.written_ns = row->written_ns;
          entries->push_back(std::move(entry));
          continue;
        }
      } else if (queue.valid() &&
                 ::fstatat(queue.get(), entry.id.c_str(), &st,
                           AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISREG(st.st_mode)) {
        if (const DueRow* row = index->Trusted(entry.id, StampOf(st))) {
          entry.indexed = *row;
          entry.stamp = row->stamp;
          entry.written_ns = row->written_ns;
          entries->push_back(std::move(entry));
          continue;
        }
      }
      if (::lstat(entry.path.c_str(), &st) == 0) {
        entry.written_ns =
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
            st.st_mtim.tv_nsec;
      }
      LoadEnvelope(maildir, &entry, record);
      entries->push_back(std::move(entry));
    }
  }
  // The keys sorted, then the entries moved once: an entry is large.
  struct Key {
    std::int64_t queued, written_ns;
    std::uint32_t at;
  };
  std::vector<Key> keys;
  keys.reserve(entries->size());
  for (std::uint32_t i = 0; i < entries->size(); ++i) {
    const QueueEntry& e = (*entries)[i];
    const std::int64_t queued = e.envelope  ? e.envelope->queued
                                : e.indexed ? e.indexed->queued
                                            : -1;
    keys.push_back({queued, e.written_ns, i});
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.queued != b.queued) return a.queued < b.queued;
    if (a.written_ns != b.written_ns) return a.written_ns < b.written_ns;
    const int by_id = (*entries)[a.at].id.compare((*entries)[b.at].id);
    return by_id != 0 ? by_id < 0 : a.at < b.at;
  });
  std::vector<QueueEntry> sorted;
  sorted.reserve(keys.size());
  for (const Key& key : keys) sorted.push_back(std::move((*entries)[key.at]));
  *entries = std::move(sorted);
  return 0;
}

std::string ReadMessageHeader(const std::string& path) {
  UniqueFd fd;
  if (OpenQueueFile(path, &fd) != 0) return std::string();
  std::string text;
  char buffer[8192];
  while (text.size() < (1u << 20)) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.find("\n\n") != std::string::npos ||
        text.find("\r\n\r\n") != std::string::npos) {
      break;
    }
  }
  return text;
}

int QueueLock::Acquire(const std::string& maildir) {
  if (int error = MakeQueueMaildir(maildir)) return error;
  // The folder itself is locked: that needs no new file, so a full disk
  // cannot keep a flush from starting.
  fd_.Reset(
      ::open((maildir + "/queue").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd_.get() < 0) return errno;
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int MoveIntoSent(const QueueFolders& folders, const QueueEntry& entry) {
  // The rename comes first: after a delivery it is the only step before
  // the message counts as sent, so the folders are made only when missing.
  int error = MoveIntoMaildir(entry.path, folders.sent, entry.id, false);
  if (error == ENOENT && ::access(entry.path.c_str(), F_OK) == 0) {
    error = MakeQueueMaildir(folders.sent);
    if (!error) {
      error = MoveIntoMaildir(entry.path, folders.sent, entry.id, false);
    }
  }
  return error;
}

int MoveToSent(const QueueFolders& folders, const QueueEntry& entry) {
  if (int error = MoveIntoSent(folders, entry)) return error;
  RemoveEnvelopeFile(folders.outbox, entry.id);
  return 0;
}

int MoveToFailed(const QueueFolders& folders, const QueueEntry& entry,
                 const QueueEnvelope& envelope) {
  if (int error = MakeQueueMaildir(folders.failed)) return error;
  if (int error = WriteEnvelopeFile(folders.failed, entry.id, envelope)) {
    return error;
  }
  if (int error = MoveIntoMaildir(entry.path, folders.failed, entry.id, true)) {
    RemoveEnvelopeFile(folders.failed, entry.id);
    return error;
  }
  const std::string old = EnvelopePath(folders.outbox, entry.id);
  if (entry.envelope) {
    ::unlink(old.c_str());
  } else {
    ::rename(old.c_str(),
             (EnvelopePath(folders.failed, entry.id) + ".unreadable").c_str());
  }
  return 0;
}

void SyncQueueFolders(const QueueFolders& folders) {
  for (const std::string* maildir : {&folders.sent, &folders.outbox}) {
    SyncFolder(*maildir + "/new");
  }
  SyncFolder(folders.outbox + "/queue");
}

void RemoveOrphanEnvelopes(const QueueFolders& folders, std::int64_t now,
                           std::int64_t min_age) {
  const std::string& maildir = folders.outbox;
  std::unordered_set<std::string> ids, moved;
  for (const char* sub : {"/new", "/cur"}) {
    std::vector<std::string> names;
    int error = FilesOf(maildir + sub, &names);
    if (error && error != ENOENT) return;
    for (const std::string& name : names) ids.insert(IdOf(name));
  }
  DIR* dir = ::opendir((maildir + "/queue").c_str());
  if (!dir) return;
  std::vector<std::string> envelopes;
  bool orphans = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // Temporary files a killed run left behind go too.
    if (name == "." || name == "..") continue;
    if (name[0] != '.' && ids.count(name)) continue;
    orphans = orphans || name[0] != '.';
    envelopes.push_back(std::move(name));
  }
  ::closedir(dir);
  // sent and failed are listed only when an envelope lacks its message, so
  // a long history there costs an idle flush nothing.
  for (const char* sub : {"/new", "/cur"}) {
    if (!orphans) break;
    for (const std::string* done : {&folders.sent, &folders.failed}) {
      std::vector<std::string> names;
      FilesOf(*done + sub, &names);
      for (const std::string& name : names) moved.insert(IdOf(name));
    }
  }
  for (const std::string& name : envelopes) {
    const std::string path = maildir + "/queue/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    bool young = now - static_cast<std::int64_t>(st.st_mtime) < min_age;
    if (young && !(name[0] != '.' && moved.count(name))) continue;
    ::unlink(path.c_str());
  }
}

}  // namespace tavrin
