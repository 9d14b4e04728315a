// Tests of the transport factory and of Maildir delivery into the outbox,
// on real folders and, where the test may mount, on real small and
// read-only file systems.
#include "submit/queue/outbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/read_file.h"
#include "submit/mail_profile.h"
#include "submit/queue/queue_envelope.h"
#include "submit/transport/transport.h"
#include "tests/support/expected_body.h"
#include "tests/support/files.h"
#include "tests/support/recording_files.h"
#include "tests/support/scoped_env.h"

namespace tavrin {
namespace {

using testing::WithLfEnds;

namespace fs = std::filesystem;
using testing::EntriesIn;
using testing::MakeTempFolder;
using testing::ReadWholeFile;
using testing::WriteFile;

std::string Lines(int count, const std::string& line) {
  std::string out;
  for (int i = 0; i < count; ++i) out += line;
  return out;
}

MailProfile OutboxProfile(const std::string& folder) {
  MailProfile profile;
  profile.outbox_folder = folder;
  return profile;
}

const Envelope kEnvelope = {"taro@example.jp", {"hanako@example.jp"}};

// A tmpfs mounted over a folder for the life of the object. mounted() is
// false when this process may not mount (not root, or no such privilege in
// the container).
class TmpfsMount {
 public:
  TmpfsMount(const std::string& folder, const std::string& options)
      : folder_(folder) {
    mounted_ =
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  ~TmpfsMount() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  bool RemountReadOnly() {
    return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY,
                   nullptr) == 0;
  }

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string error_;
};

// Whether name has the form TIME.MusecPpidQn.HOST, the host without "/" or
// ":" (what the outbox writes; no std::regex, whose GCC 12 code warns in
// optimized sanitizer builds).
bool IsMaildirName(const std::string& name) {
  std::size_t at = 0;
  auto digits = [&] {
    const std::size_t from = at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
    return at > from;
  };
  auto mark = [&](char c) { return at < name.size() && name[at++] == c; };
  if (!(digits() && mark('.') && mark('M') && digits() && mark('P') &&
        digits() && mark('Q') && digits() && mark('.'))) {
    return false;
  }
  return at < name.size() && name.find_first_of("/:", at) == std::string::npos;
}

TEST(OutboxTransportTest, DeliversEachMessageWholeIntoNew) {
  const std::string folder = MakeTempFolder("outbox") + "/mail/outbox";
  const struct {
    const char* label;
    std::string message;
  } cases[] = {
      {"japanese",
       "From: taro@example.jp\r\nTo: hanako@example.jp\r\nSubject: "
       "=?UTF-8?B?5pel5pys6Kqe?=\r\nMIME-Version: 1.0\r\nContent-Type: "
       "text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: "
       "8bit\r\n\r\n日本語の本文です。\r\n"},
      {"dots and From",
       "Subject: x\r\n\r\n.\r\n..\r\nFrom x\r\nFrom: not a header\r\n.\r\n"},
      {"long line", "Subject: y\r\n\r\n" + std::string(1 << 20, 'a') + "\r\n"},
      // Across the pieces the file is written in, and a CR that does not
      // start a CR LF.
      {"many lines",
       "Subject: z\r\n\r\n" + Lines(70000, "line\r\n") + "a\rb\r"},
  };
  std::unique_ptr<Transport> transport =
      MakeOutboxTransport(OutboxFolder(OutboxProfile(folder)));
  ASSERT_FALSE(transport->Open().failed());
  for (const auto& c : cases) {
    SendResult result = transport->Send(kEnvelope, c.message);
    EXPECT_FALSE(result.failure.failed())
        << c.label << ": " << result.failure.description;
  }
  EXPECT_FALSE(transport->Close().failed());

  EXPECT_TRUE(EntriesIn(folder + "/tmp").empty());
  EXPECT_TRUE(EntriesIn(folder + "/cur").empty());
  std::vector<std::string> names = EntriesIn(folder + "/new");
  ASSERT_EQ(names.size(), std::size(cases));
  std::set<std::string> expected, delivered;
  for (const std::string& name : names) {
    EXPECT_TRUE(IsMaildirName(name)) << name;
    const std::string path = folder + "/new/" + name;
    delivered.insert(ReadWholeFile(path));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // The same bytes, each CR LF written as LF, as Maildir files have it.
  for (const auto& c : cases) expected.insert(WithLfEnds(c.message));
  EXPECT_TRUE(delivered == expected) << "the delivered bytes differ";
}

// The messages of a run survive a crash once its sends are settled: all
// of them written first, then one sync of their data, the envelopes renamed
// into queue/ and that folder synced, then the messages renamed into new/
// and that folder synced, so a flush that sees a message finds its envelope
// durable. Nothing is in new/ before that.
TEST(OutboxTransportTest, TheMessagesOfARunAreDurableTogetherOnceSettled) {
  using Kind = testing::RecordingFileSystem::Kind;
  const std::string folder = MakeTempFolder("durable") + "/outbox";
  std::unique_ptr<Transport> transport = MakeOutboxTransport(folder);
  ASSERT_FALSE(transport->Open().failed());
  testing::RecordingFileSystem files;
  for (int i = 0; i < 3; ++i) {
    SendResult result = transport->Send(kEnvelope, "Subject: s\r\n\r\nb\r\n");
    ASSERT_FALSE(result.failure.failed()) << result.failure.description;
  }
  EXPECT_TRUE(EntriesIn(folder + "/new").empty());
  EXPECT_EQ(files.Count(Kind::kSyncAll), 0);
  transport->Settle();
  std::vector<std::string> names = EntriesIn(folder + "/new");
  ASSERT_EQ(names.size(), 3u);
  for (const std::string& name : names) {
    const std::string message = folder + "/new/" + name;
    const std::string envelope =
        folder + "/queue/" + name.substr(0, name.find(':'));
    EXPECT_TRUE(files.Durable(message)) << name;
    EXPECT_TRUE(files.Durable(envelope)) << name;
    EXPECT_TRUE(files.DurableBefore(envelope, message)) << name;
  }
  // One sync of the data, and each folder once, for the whole run.
  EXPECT_EQ(files.Count(Kind::kSyncAll), 1);
  EXPECT_EQ(files.Count(Kind::kSync), 0);
  EXPECT_EQ(files.Count(Kind::kSyncFolder), 2);
  EXPECT_TRUE(EntriesIn(folder + "/tmp").empty());
  EXPECT_FALSE(transport->Close().failed());
}

// Any step that fails leaves neither a message in new/, nor its envelope,
// nor a temporary file; a failure while writing fails the send, one while
// making the run durable fails its Close, and the other messages of the
// run are kept.
TEST(OutboxTransportTest, AFailedStepOfTheBatchLeavesNothingOfItsMessage) {
  using Kind = testing::RecordingFileSystem::Kind;
  const struct {
    const char* label;
    Kind kind;
    int n;             // which call of kind fails (0: the first one)
    bool send_fails;   // else Close does
    std::size_t kept;  // of the two messages sent
  } cases[] = {
      {"creating the first envelope", Kind::kCreate, 0, true, 1},
      {"creating the first message", Kind::kCreate, 1, true, 1},
      {"writing the first envelope", Kind::kWrite, 0, true, 1},
      {"writing the first message", Kind::kWrite, 1, true, 1},
      {"closing the first message", Kind::kClose, 1, true, 1},
      {"syncing the data", Kind::kSyncAll, 0, false, 0},
      {"renaming the first envelope", Kind::kRename, 0, false, 1},
      {"renaming the first message", Kind::kRename, 2, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string folder = MakeTempFolder("durable") + "/outbox";
    std::unique_ptr<Transport> transport = MakeOutboxTransport(folder);
    ASSERT_FALSE(transport->Open().failed());
    testing::RecordingFileSystem files;
    files.Fail(c.kind, c.n, EIO);
    SendResult first = transport->Send(kEnvelope, "Subject: s\r\n\r\nb\r\n");
    SendResult second = transport->Send(kEnvelope, "Subject: t\r\n\r\nb\r\n");
    EXPECT_EQ(first.failure.failed(), c.send_fails);
    EXPECT_FALSE(second.failure.failed());
    EXPECT_EQ(transport->Close().failed(), !c.send_fails);
    EXPECT_EQ(EntriesIn(folder + "/new").size(), c.kept);
    EXPECT_EQ(EntriesIn(folder + "/queue").size(), c.kept);
    EXPECT_TRUE(EntriesIn(folder + "/tmp").empty());
    for (const std::string& name : EntriesIn(folder + "/new")) {
      EXPECT_TRUE(files.Durable(folder + "/new/" + name)) << name;
      EXPECT_EQ(ReadWholeFile(folder + "/new/" + name), "Subject: t\n\nb\n");
    }
  }
}

// Each message the outbox transport stores is in the delivery log, one line
// per recipient: stored, in which folder, under which queue id.
TEST(OutboxTransportTest, AStoredMessageIsLogged) {
  const std::string root = MakeTempFolder("outbox-log");
  testing::ScopedEnv state("XDG_STATE_HOME", (root + "/state").c_str());
  const std::string folder = root + "/outbox";
  std::unique_ptr<Transport> outbox = MakeOutboxTransport(folder);
  ASSERT_FALSE(outbox->Open().failed());
  const SendResult result =
      outbox->Send({"f@x.jp", {"a@x.jp", "b@x.jp"}},
                   "Message-ID: <m1@x.jp>\r\nSubject: s\r\n\r\nbody\r\n");
  ASSERT_FALSE(result.failure.failed()) << result.failure.description;
  // Logged once it is durable, with the rest of the run's messages.
  EXPECT_EQ(ReadWholeFile(root + "/state/tavrin/delivery.log"), "");
  outbox->Settle();
  const std::vector<std::string> names = EntriesIn(folder + "/new");
  ASSERT_EQ(names.size(), 1u);
  const std::string log = ReadWholeFile(root + "/state/tavrin/delivery.log");
  for (const char* to : {"a@x.jp", "b@x.jp"}) {
    const std::string line = std::string("\t<m1@x.jp>\t") + to +
                             "\tstored\tstored in the outbox " + folder + "\t" +
                             names[0] + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << to << "\n" << log;
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST(OutboxTransportTest, OpenCreatesTheFolderAndItsParents) {
  const std::string base = MakeTempFolder("outbox-open");
  const std::string data_home = base + "/xdg/data";
  testing::ScopedEnv data_env("XDG_DATA_HOME", data_home.c_str());
  const struct {
    const char* label;
    std::string configured;  // empty: the default folder
    std::string expected;
  } cases[] = {
      {"default", "", data_home + "/tavrin/outbox"},
      {"configured", base + "/a/b/c/outbox", base + "/a/b/c/outbox"},
      {"existing", base, base},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Transport> transport =
        MakeOutboxTransport(OutboxFolder(OutboxProfile(c.configured)));
    MailFailure failure = transport->Open();
    EXPECT_FALSE(failure.failed()) << c.label << ": " << failure.description;
    for (const char* sub : {"/tmp", "/new", "/cur"}) {
      struct stat st;
      ASSERT_EQ(::stat((c.expected + sub).c_str(), &st), 0) << c.label << sub;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.label << sub;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.label << sub;
    }
    EXPECT_FALSE(
        transport->Send(kEnvelope, "Subject: a\r\n\r\nb\r\n").failure.failed())
        << c.label;
    EXPECT_FALSE(transport->Close().failed()) << c.label;
    EXPECT_EQ(EntriesIn(c.expected + "/new").size(), 1u) << c.label;
  }
}

// A send killed while writing leaves its file in tmp/. Opening the outbox
// removes such files once neither written nor read for 36 hours, as Maildir
// readers do, and leaves everything else alone.
TEST(OutboxTransportTest, OpenRemovesTmpFilesUntouchedFor36Hours) {
  const std::string folder = MakeTempFolder("outbox-stale");
  for (const char* sub : {"/tmp", "/new", "/cur"}) {
    ASSERT_EQ(::mkdir((folder + sub).c_str(), 0700), 0);
  }
  const std::time_t now = std::time(nullptr);
  constexpr std::time_t kHour = 60 * 60;
  const struct {
    const char* path;
    std::time_t written_ago, read_ago;
    bool removed;
  } cases[] = {
      {"/tmp/killed-37h", 37 * kHour, 37 * kHour, true},
      {"/tmp/killed-a-week-ago", 7 * 24 * kHour, 7 * 24 * kHour, true},
      {"/tmp/writing-35h", 35 * kHour, 37 * kHour, false},
      {"/tmp/read-an-hour-ago", 40 * kHour, kHour, false},
      {"/tmp/just-now", 0, 0, false},
      {"/tmp/.hidden", 40 * kHour, 40 * kHour, false},
      {"/new/delivered-long-ago", 40 * kHour, 40 * kHour, false},
      {"/cur/read-long-ago", 40 * kHour, 40 * kHour, false},
  };
  for (const auto& c : cases) {
    WriteFile(folder + c.path, "Subject: partial\n");
    const timespec times[2] = {{now - c.read_ago, 0}, {now - c.written_ago, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder + c.path).c_str(), times, 0), 0)
        << c.path;
  }
  // A folder and a symbolic link in tmp/ are not messages and stay, and the
  // link's target is never touched.
  const std::string outside = MakeTempFolder("outbox-stale-outside") + "/kept";
  WriteFile(outside, "x");
  ASSERT_EQ(::mkdir((folder + "/tmp/old-folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/tmp/old-link").c_str()), 0);
  const timespec old_times[2] = {{now - 40 * kHour, 0}, {now - 40 * kHour, 0}};
  for (const std::string& path :
       {outside, folder + "/tmp/old-folder", folder + "/tmp/old-link"}) {
    ASSERT_EQ(
        ::utimensat(AT_FDCWD, path.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0)
        << path;
  }

  ASSERT_FALSE(MakeOutboxTransport(OutboxFolder(OutboxProfile(folder)))
                   ->Open()
                   .failed());
  for (const auto& c : cases) {
    EXPECT_EQ(!fs::exists(folder + c.path), c.removed) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(folder + "/tmp/old-folder"));
  EXPECT_TRUE(fs::is_symlink(folder + "/tmp/old-link"));
  EXPECT_EQ(ReadWholeFile(outside), "x");
}

TEST(OutboxTransportTest, OpenFailsNamingAFolderItCannotUse) {
  const std::string base = MakeTempFolder("outbox-bad");
  WriteFile(base + "/plain-file", "x");
  ASSERT_EQ(::mkdir((base + "/tmp-is-file").c_str(), 0700), 0);
  WriteFile(base + "/tmp-is-file/tmp", "x");
  const struct {
    const char* label;
    std::string folder;
  } errors[] = {
      {"parent is a file", base + "/plain-file/outbox"},
      {"the folder is a file", base + "/plain-file"},
      {"tmp is a file", base + "/tmp-is-file"},
  };
  for (const auto& e : errors) {
    MailFailure failure =
        MakeOutboxTransport(OutboxFolder(OutboxProfile(e.folder)))->Open();
    EXPECT_TRUE(failure.failed()) << e.label;
    EXPECT_EQ(failure.kind, FailureKind::kGeneral) << e.label;
    EXPECT_NE(failure.description.find(e.folder), std::string::npos)
        << e.label << ": " << failure.description;
    EXPECT_NE(failure.description.find("[Outbox] folder="), std::string::npos)
        << e.label << ": " << failure.description;
  }
}

// A read-only file system: Open refuses it; a folder that turns read-only
// after Open fails the send, naming the folder, and leaves nothing behind.
// Without the right to mount, a folder without write permission stands in
// (it cannot for root, who writes anyway).
TEST(OutboxTransportTest, ReadOnlyOutboxFailsWithoutPartialFiles) {
  const std::string folder = MakeTempFolder("outbox-ro");
  TmpfsMount mount(folder, "size=1m,mode=0700");
  if (!mount.mounted() && ::geteuid() == 0) {
    GTEST_SKIP() << "root but cannot mount a tmpfs here (" << mount.error()
                 << "); the read-only cases need one";
  }
  std::unique_ptr<Transport> transport =
      MakeOutboxTransport(OutboxFolder(OutboxProfile(folder)));
  ASSERT_FALSE(transport->Open().failed());
  int expected_error = EROFS;
  if (mount.mounted()) {
    ASSERT_TRUE(mount.RemountReadOnly()) << std::strerror(errno);
  } else {
    expected_error = EACCES;
    for (const char* sub : {"/tmp", "/new"}) {
      ASSERT_EQ(::chmod((folder + sub).c_str(), 0500), 0);
    }
  }

  SendResult result = transport->Send(kEnvelope, "Subject: a\r\n\r\nb\r\n");
  EXPECT_EQ(result.failure.kind, FailureKind::kPermanent);
  EXPECT_EQ(result.failure.number, mail_control_error::kAccessDenied);
  EXPECT_NE(result.failure.description.find(folder), std::string::npos)
      << result.failure.description;
  EXPECT_NE(result.failure.description.find(std::strerror(expected_error)),
            std::string::npos)
      << result.failure.description;
  EXPECT_TRUE(EntriesIn(folder + "/tmp").empty());
  EXPECT_TRUE(EntriesIn(folder + "/new").empty());

  MailFailure reopened =
      MakeOutboxTransport(OutboxFolder(OutboxProfile(folder)))->Open();
  EXPECT_TRUE(reopened.failed());
  EXPECT_NE(reopened.description.find(folder), std::string::npos)
      << reopened.description;
}

TEST(OutboxTransportTest, FullDiskFailsTemporarilyWithoutPartialFiles) {
  const std::string folder = MakeTempFolder("outbox-full");
  TmpfsMount mount(folder, "size=256k,mode=0700");
  if (!mount.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << mount.error()
                 << "); the full-disk case needs one";
  }
  std::unique_ptr<Transport> transport =
      MakeOutboxTransport(OutboxFolder(OutboxProfile(folder)));
  ASSERT_FALSE(transport->Open().failed());
  const struct {
    const char* label;
    std::size_t body_size;
    bool fits;
  } cases[] = {
      {"bigger than the disk", 1 << 20, false},
      {"small after the failure", 1000, true},
      {"bigger again", 512 * 1024, false},
  };
  std::size_t fitted = 0;
  for (const auto& c : cases) {
    SendResult result = transport->Send(
        kEnvelope, "Subject: big\r\n\r\n" + std::string(c.body_size, 'x'));
    EXPECT_EQ(!result.failure.failed(), c.fits) << c.label;
    if (!c.fits) {
      EXPECT_EQ(result.failure.kind, FailureKind::kTemporary) << c.label;
      EXPECT_EQ(result.failure.number, mail_control_error::kDiskFull)
          << c.label;
      EXPECT_NE(result.failure.description.find(folder), std::string::npos)
          << c.label << ": " << result.failure.description;
    }
    // No part of a message that did not fit; the one that fits waits in
    // tmp/ until the run is settled.
    if (c.fits) ++fitted;
    EXPECT_EQ(EntriesIn(folder + "/tmp").size(), fitted) << c.label;
  }
  EXPECT_FALSE(transport->Close().failed());
  EXPECT_TRUE(EntriesIn(folder + "/tmp").empty());
  std::vector<std::string> names = EntriesIn(folder + "/new");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(ReadWholeFile(folder + "/new/" + names[0]),
            "Subject: big\n\n" + std::string(1000, 'x'));
}

// A message whose body lies in a mapped mail file that is rewritten while
// the outbox writes it, as the composer hands it over: the run ends in the
// middle (FileMap::EndRunIfChanged).
class ChangingMailFile final : public MessageText {
 public:
  ChangingMailFile(std::shared_ptr<const FileMap> map, std::string path)
      : map_(std::move(map)), path_(std::move(path)) {}
  int WriteTo(const PieceWriter& write) const override {
    const std::string head = "Subject: a\r\n\r\n";
    if (int error = write(head)) return error;
    if (int error = write(std::string(1 << 20, 'x'))) return error;
    testing::WriteFile(path_, "TO: a@example.jp\nSUB: changed\n");
    map_->EndRunIfChanged();
    return write(std::string(1 << 20, 'y'));
  }
  std::size_t Size() const override { return 0; }

 private:
  std::shared_ptr<const FileMap> map_;
  std::string path_;
};

// The run that a changed mail file ends leaves neither the part of the
// message written into tmp/ nor its envelope in queue/.
TEST(OutboxTransportDeathTest, ARunEndedByAChangedMailFileLeavesNothing) {
  // Forked, not run again: the child must write into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string folder = MakeTempFolder("outbox_changed");
  const std::string outbox = folder + "/outbox";
  const std::string mail = folder + "/mail.txt";
  ASSERT_TRUE(WriteFile(
      mail, "TO: a@example.jp\nSUB: s\n" + Lines(1000, "本文の行です。\n")));
  FileContent content = MapWholeFile(mail, 1 << 28, FileSource::kFileOrStream,
                                     "the mail file changed\n");
  ASSERT_TRUE(content.map);
  QueueEnvelope envelope;
  envelope.from = "taro@example.jp";
  envelope.owed = {"a@example.jp"};
  EXPECT_EXIT(
      {
        QueuedMessage stored = QueueInOutbox(
            outbox, envelope, ChangingMailFile(content.map, mail));
        std::_Exit(stored.failure.failed() ? 1 : 0);
      },
      ::testing::ExitedWithCode(66), "the mail file changed");
  EXPECT_TRUE(EntriesIn(outbox + "/tmp").empty());
  EXPECT_TRUE(EntriesIn(outbox + "/new").empty());
  EXPECT_TRUE(EntriesIn(outbox + "/queue").empty());
}

}  // namespace
}  // namespace tavrin
