// The outbox transport: each message becomes one file of a Maildir folder,
// written in tmp/ and renamed into new/, so a reader sees it whole or not at
// all. The file has LF line ends, as every Maildir file written on Unix has;
// a CR that starts no CR LF stays (the composer writes none).
#include "submit/queue/outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "common/file_writer.h"
#include "common/folders.h"
#include "common/glossary.h"
#include "common/run_end_files.h"
#include "common/unique_fd.h"
#include "submit/queue/queue_store.h"

namespace tavrin {
namespace {

std::string ErrorText(int error) { return glossary::SystemErrorText(error); }

// The host part of a Maildir name, with "/" and ":" written as octal
// escapes because one would split the path and the other starts the info
// suffix.
std::string MaildirHost() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    std::strcpy(host, "localhost");
  }
  std::string escaped;
  for (const char* p = host; *p; ++p) {
    if (*p == '/') {
      escaped += "\\057";
    } else if (*p == ':') {
      escaped += "\\072";
    } else {
      escaped += *p;
    }
  }
  return escaped;
}

// time.M<usec>P<pid>Q<counter>.<host>: unique within this process by the
// counter, and across processes by the pid and the clock.
std::string UniqueName() {
  static std::atomic<unsigned long> counter{0};
  struct timeval now;
  ::gettimeofday(&now, nullptr);
  return std::to_string(now.tv_sec) + ".M" + std::to_string(now.tv_usec) + "P" +
         std::to_string(::getpid()) + "Q" + std::to_string(++counter) + "." +
         MaildirHost();
}

// Writes pieces of a message to fd through a buffer, so that neither a
// large message nor its many small pieces cost a write each. Every few
// megabytes the written part is handed to the disk at once
// (sync_file_range, which does not wait), so that the fsync that makes the
// message durable waits only for the last part instead of for all of it.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd) : fd_(fd), buffer_(new char[kBuffer]) {}

  int Add(std::string_view piece) {
    if (piece.size() >= kBuffer - used_) {
      if (int error = Flush()) return error;
      // A long piece goes out as it is, without a copy.
      if (piece.size() >= kBuffer) return Write(piece);
    }
    std::memcpy(buffer_.get() + used_, piece.data(), piece.size());
    used_ += piece.size();
    return 0;
  }

  int Flush() {
    int error = Write(std::string_view(buffer_.get(), used_));
    used_ = 0;
    return error;
  }

 private:
  static constexpr std::size_t kBuffer = std::size_t{1} << 18;
  static constexpr off_t kWriteBehind = off_t{8} << 20;

  int Write(std::string_view data) {
    if (int error = WriteAll(fd_, data)) return error;
    written_ += static_cast<off_t>(data.size());
    if (written_ - started_ >= kWriteBehind) {
      // Only a head start for the disk: the fsync still checks everything.
      ::sync_file_range(fd_, started_, written_ - started_,
                        SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
    return 0;
  }

  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  off_t written_ = 0;  // octets written to fd
  off_t started_ = 0;  // octets handed to the disk
};

// Maildir readers delete a file in tmp/ that has not been touched for 36
// hours: it is what a delivery killed in the middle of writing left behind.
// The outbox does it itself each time it opens, since it may be the only
// program that ever looks at the folder. Only regular files are removed,
// no link is followed, and failures are ignored: the folder works anyway.
constexpr std::time_t kStaleTmpSeconds = 36 * 60 * 60;

void RemoveStaleTmpFiles(const std::string& tmp_folder) {
  int dir_fd = ::open(tmp_folder.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return;
  struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dir_fd));
  if (!dir) {
    ::close(dir_fd);
    return;
  }
  const std::time_t cutoff = std::time(nullptr) - kStaleTmpSeconds;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;  // ".", ".." and hidden files
    struct stat st;
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    // The latest of the last write and the last read, so that a file still
    // being written, or read where access times are kept, stays.
    std::time_t touched = std::max(st.st_mtime, st.st_atime);
    if (touched < cutoff) ::unlinkat(dir_fd, entry->d_name, 0);
  }
}

class OutboxTransport : public Transport {
 public:
  explicit OutboxTransport(const std::string& folder) : batch_(folder) {}

  MailFailure Open() override { return batch_.Open(); }
  SendResult Send(const Envelope& envelope,
                  const std::string& message) override;
  SendResult SendText(const Envelope& envelope,
                      const MessageText& message) override;
  // The messages of the run become durable together once its sends are
  // over (Settle), and at the latest here; a failure of either is told.
  MailFailure Close() override {
    Settle();
    return std::exchange(kept_, MailFailure());
  }
  void Settle() override {
    MailFailure failure = batch_.Commit();
    if (failure.failed() && !kept_.failed()) kept_ = std::move(failure);
  }

 private:
  OutboxBatch batch_;
  MailFailure kept_;  // why messages of the run could not be kept
};

SendResult OutboxTransport::Send(const Envelope& envelope,
                                 const std::string& message) {
  return SendText(envelope, MessageString(message));
}

// Every recipient waits in the queue once the message is stored.
SendResult OutboxTransport::SendText(const Envelope& envelope,
                                     const MessageText& message) {
  QueuedMessage stored =
      batch_.Add(WaitingForAll(envelope), message, /*log_stored=*/true);
  if (stored.failure.failed()) {
    return WholeFailure(envelope, std::move(stored.failure));
  }
  return WholeFailure(envelope, MailFailure());
}

}  // namespace

OutboxBatch::~OutboxBatch() {
  if (!pending_.empty()) static_cast<void>(Commit());
}

MailFailure OutboxBatch::Open() {
  if (std::string problem = CheckQueueFolder(folder_); !problem.empty()) {
    return {mail_control_error::kLoginFail, problem, FailureKind::kGeneral};
  }
  for (const char* sub : {"", "/tmp", "/new", "/cur"}) {
    if (int error = MakeFolders(folder_ + sub)) return OpenFailure(error);
  }
  // Checked now so that a folder we cannot write to fails at sign-on, before
  // the user's message is composed, and not only at the first send.
  for (const char* sub : {"/tmp", "/new"}) {
    if (::access((folder_ + sub).c_str(), W_OK | X_OK) != 0) {
      return OpenFailure(errno);
    }
  }
  RemoveStaleTmpFiles(folder_ + "/tmp");
  // Opened once: the write-back errors of everything the batch holds are
  // reported from then on.
  if (!open_) {
    if (int error = batch_.Open(folder_ + "/tmp")) return OpenFailure(error);
    open_ = true;
  }
  return MailFailure();
}

MailFailure OutboxBatch::OpenFailure(int error) const {
  return {mail_control_error::kLoginFail,
          "送信箱のフォルダー " + folder_ + " を使えません (" +
              ErrorText(error) +
              ")。フォルダーを作れる場所と書き込み権限、mailprofile.ini の "
              "[Outbox] folder= を確かめてください。",
          FailureKind::kGeneral};
}

MailFailure OutboxBatch::SendFailure(int error) const {
  if (error == ENOSPC || error == EDQUOT) {
    return {mail_control_error::kDiskFull,
            "送信箱 " + folder_ + " のディスクがいっぱいで、メールを保存" +
                "できません (" + ErrorText(error) +
                ")。空きを作ってから送り直してください。",
            FailureKind::kTemporary};
  }
  if (error == EROFS || error == EACCES || error == EPERM) {
    return {mail_control_error::kAccessDenied,
            "送信箱 " + folder_ + " に書き込めません (" + ErrorText(error) +
                ")。書き込み権限と mailprofile.ini の [Outbox] folder= を"
                "確かめてください。",
            FailureKind::kPermanent};
  }
  return {mail_control_error::kFailure,
          "送信箱 " + folder_ + " にメールを保存できません (" +
              ErrorText(error) + ")。",
          FailureKind::kPermanent};
}

int OutboxBatch::WriteMessage(const std::string& name, int group,
                              const MessageText& message) {
  const std::string tmp_path = folder_ + "/tmp/" + name;
  // A run ended while the message is written (its mail file changed)
  // leaves no part of it behind.
  RemovedIfRunEnds partial_file(tmp_path);
  return batch_.Add(
      tmp_path, folder_ + "/new/" + name, 0600, 1, group, [&](int fd) {
        try {
          BufferedWriter writer(fd);
          int error = message.WriteLfTo(
              [&](std::string_view piece) { return writer.Add(piece); });
          return error ? error : writer.Flush();
        } catch (const std::bad_alloc&) {
          return ENOMEM;
        }
      });
}

QueuedMessage OutboxBatch::Add(const QueueEnvelope& envelope,
                               const MessageText& message, bool log_stored) {
  if (!open_) {
    if (MailFailure failure = Open(); failure.failed()) {
      return {std::move(failure), {}};
    }
  }
  // queue/ is made at the first message, so that a full disk is told as
  // one that cannot take the message.
  if (!queue_made_) {
    if (int error = MakeFolders(folder_ + "/queue")) {
      return {SendFailure(error), {}};
    }
    queue_made_ = true;
  }
  const std::string name = UniqueName();
  const int group = next_group_++;
  const std::string envelope_temp = folder_ + "/queue/." + name + ".tmp";
  RemovedIfRunEnds envelope_file(envelope_temp);
  // The envelope goes into queue/ before the message into new/ (an earlier
  // stage of the batch), so a flush never finds the message without it.
  // Its temporary name is hidden: a flush takes it for no envelope, and
  // one a killed run left goes after an hour.
  // The Message-ID goes into the envelope, so the flush logs the message
  // without opening it.
  QueueEnvelope stored = envelope;
  stored.message_id = MessageIdOfText(message);
  const std::string text = FormatQueueEnvelope(stored);
  int error = batch_.Add(envelope_temp, folder_ + "/queue/" + name, 0600, 0,
                         group, [&](int fd) { return WriteAll(fd, text); });
  if (!error) error = WriteMessage(name, group, message);
  if (error) {
    batch_.Drop(group);
    return {SendFailure(error), {}};
  }
  Pending& pending = pending_[group];
  pending.name = name;
  if (log_stored) {
    pending.message_id = *stored.message_id;
    pending.log_recipients = envelope.owed;
  }
  return {MailFailure(), name};
}

void OutboxBatch::LogStored(const std::map<int, Pending>& stored) {
  const std::time_t now = std::time(nullptr);
  for (const auto& [group, message] : stored) {
    for (const std::string& to : message.log_recipients) {
      log_.Append(now, message.message_id, to, DeliveryResult::kStored,
                  "stored in the outbox " + folder_, message.name);
    }
  }
}

MailFailure OutboxBatch::Commit(int* stored) {
  const int pending = static_cast<int>(pending_.size());
  std::map<int, Pending> added = std::move(pending_);
  pending_.clear();
  BatchResult result = batch_.Commit();
  int lost = result.error ? pending : static_cast<int>(result.failed.size());
  // A message whose envelope was put in place but not the message itself
  // leaves no envelope behind.
  for (int group : result.failed) {
    RemoveEnvelopeFile(folder_, added[group].name);
    added.erase(group);
  }
  if (!result.error) LogStored(added);
  if (stored) *stored = pending - lost;
  if (lost == 0) return MailFailure();
  MailFailure failure =
      SendFailure(result.error ? result.error : result.rename_error);
  failure.description = std::to_string(lost) + " 通のメールを" +
                        "保存できませんでした: " + failure.description;
  return failure;
}

QueueEnvelope WaitingForAll(const Envelope& envelope) {
  QueueEnvelope queued;
  queued.from = envelope.from;
  queued.default_sender = envelope.default_sender;
  queued.owed = envelope.recipients;
  queued.queued = NowSeconds();
  return queued;
}

QueuedMessage QueueInOutbox(const std::string& folder,
                            const QueueEnvelope& envelope,
                            const MessageText& message) {
  OutboxBatch outbox(folder);
  MailFailure failure = outbox.Open();
  if (failure.failed()) return {std::move(failure), {}};
  QueuedMessage stored = outbox.Add(envelope, message);
  if (stored.failure.failed()) return stored;
  if (failure = outbox.Commit(); failure.failed()) return {failure, {}};
  return stored;
}

std::unique_ptr<Transport> MakeOutboxTransport(const std::string& folder) {
  return std::make_unique<OutboxTransport>(folder);
}

}  // namespace tavrin
