// Saving the settings over files people really have: bytes the user never
// changed stay as they are (a Shift_JIS path, a byte-order mark, CR LF),
// read-only files and file systems are left alone and the failure is told,
// and saves from two processes never mix.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "common/ini_file.h"
#include "gtest/gtest.h"
#include "settings/settings_file.h"
#include "tests/support/files.h"
#include "tests/support/test_smtp_server.h"

namespace tavrin {
namespace {

using Failure = ProfileWriteStatus::Failure;
using testing::MakeTempFolder;
using testing::ReadWholeFile;

// The stream closes on return, so the bytes are in the file before a caller changes its mode or
// loads it.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// "C:\署名.txt" in Shift_JIS: 署 is 8F 90, 名 is 96 BC.
const std::string kSjisPath = "/home/u/\x8f\x90\x96\xbc.txt";
// The UTF-8 form of U+FEFF, which some editors put at the start of a text file.
const std::string kBom = "\xEF\xBB\xBF";

// Each row writes a file with a given mode, saves three values over it and compares every byte
// afterwards. Signatures are compared as bytes, so the same name in UTF-8 replaces the Shift_JIS
// one. Flags are compared as on or off: saving 1 over a stored -1 changes nothing, and the text -1
// stays.
TEST(SettingsSave, RoundTrips) {
  struct {
    const char* name;
    std::string before;  // empty: no file
    // Zero marks the row without a file: nothing is created beforehand and no mode is compared
    // afterwards.
    mode_t mode;
    std::string signature;
    int16_t signflag;
    int16_t sendtype;
    Failure failure;
    std::string after;  // the whole file afterwards
  } cases[] = {
      {"Shift_JIS value untouched",
       "[Setup]\r\nsignature=" + kSjisPath + "\r\nsignflag=1\r\nsendtype=0\r\n",
       0644, kSjisPath, 1, 0, Failure::kNone,
       "[Setup]\r\nsignature=" + kSjisPath +
           "\r\nsignflag=1\r\nsendtype=0\r\n"},
      {"Shift_JIS value kept, a flag changed",
       "[Setup]\nsignature=" + kSjisPath + "\nsignflag=1\nsendtype=0\n", 0644,
       kSjisPath, 1, 1, Failure::kNone,
       "[Setup]\nsignature=" + kSjisPath + "\nsignflag=1\nsendtype=1\n"},
      {"changed value written as UTF-8",
       "[Setup]\nsignature=" + kSjisPath + "\nsignflag=0\nsendtype=0\n", 0644,
       "/home/u/署名.txt", 0, 0, Failure::kNone,
       "[Setup]\nsignature=/home/u/署名.txt\nsignflag=0\nsendtype=0\n"},
      {"unchanged flags keep their spelling",
       "[Setup]\nsignature=nosig\nsignflag=-1\nsendtype= 0 \n", 0644, "", 1, 0,
       Failure::kNone, "[Setup]\nsignature=nosig\nsignflag=-1\nsendtype= 0 \n"},
      {"read-only file left alone",
       "[Setup]\nsignature=/old\nsignflag=0\nsendtype=0\n", 0444, "/new", 1, 1,
       Failure::kReadOnly, "[Setup]\nsignature=/old\nsignflag=0\nsendtype=0\n"},
      {"read-only file, nothing to change",
       "[Setup]\nsignature=/old\n"
       "signflag=0\nsendtype=0\n",
       0444, "/old", 0, 0, Failure::kNone,
       "[Setup]\nsignature=/old\nsignflag=0\nsendtype=0\n"},
      {"byte-order mark read past and kept",
       kBom + "[Setup]\r\nsignature=/old\r\nsignflag=1\r\n", 0644, "/new", 1, 1,
       Failure::kNone,
       kBom + "[Setup]\r\nsignature=/new\r\nsignflag=1\r\nsendtype=1\r\n"},
      {"byte-order mark alone", kBom, 0644, "", 0, 0, Failure::kNone,
       kBom + "[Setup]\nsignature=\nsignflag=0\nsendtype=0\n"},
      {"CR LF file keeps its line ends",
       "; mine\r\n[Setup]\r\nsignature=/a b\r\n", 0600, "/a b", 0, 1,
       Failure::kNone,
       "; mine\r\n[Setup]\r\nsignature=/a b\r\nsignflag=0\r\nsendtype=1\r\n"},
      {"other sections kept",
       "[Mail]\nfrom=x\n[Setup]\nsignflag=1\n\n[Other]\nsendtype=9\n", 0644,
       "/s", 1, 0, Failure::kNone,
       "[Mail]\nfrom=x\n[Setup]\nsignflag=1\nsignature=/s\nsendtype=0\n\n"
       "[Other]\nsendtype=9\n"},
      {"no file", "", 0, "", 0, 0, Failure::kNone,
       "[Setup]\nsignature=\nsignflag=0\nsendtype=0\n"},
      {"a value no line can hold", "[Setup]\nsignature=/old\n", 0644,
       "/a\nsendtype=1", 0, 0, Failure::kBadValue, "[Setup]\nsignature=/old\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = MakeTempFolder("settings-save") + "/sendmail.ini";
    if (c.mode != 0) {
      WriteFile(path, c.before);
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    }
    const StoredSettings loaded = LoadSettings(path);
    // Unless the loader steps over a byte-order mark, the first line would not read as [Setup] and
    // signflag would fall back to 0. The search text does not match signflag=-1, so that row is
    // not held to 1.
    if (c.failure == Failure::kNone &&
        c.before.find("signflag=1") != std::string::npos) {
      EXPECT_EQ(loaded.signflag, 1);  // the values behind a mark are found
    }
    const ProfileWriteStatus status =
        SaveSettings(c.signature, c.signflag, c.sendtype, path);
    EXPECT_EQ(status.failure, c.failure) << status.error_number;
    EXPECT_EQ(ReadWholeFile(path), c.after);
    // A save ends in a rename, which puts a new file in the old one's place. The old mode, such as
    // 0600, therefore lasts only if it is carried over to the new file.
    if (c.mode != 0) {
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    // A rename needs write permission on the folder, not on the file, so a 0444 file would be
    // replaced unless the save checks for it. The read-only row with nothing to change expects
    // success instead.
    if (c.failure == Failure::kReadOnly) {
      EXPECT_EQ(status.error_number, EACCES);
      EXPECT_EQ(SaveFailureText(path, status),
                "設定を保存できませんでした: " + path +
                    "\nファイルが読み取り専用に設定されています。");
    }
    if (status.ok()) {
      const StoredSettings saved = LoadSettings(path);
      EXPECT_EQ(saved.signature, c.signature);
      // Compared as on or off because the stored spelling may stay: the row that saves 1 over -1
      // loads -1 again.
      EXPECT_EQ(saved.signflag != 0, c.signflag != 0);
      EXPECT_EQ(saved.sendtype != 0, c.sendtype != 0);
    }
  }
}

// Runs body in a child process that sees folder mounted read-only (a bind
// mount in a mount namespace of its own, gone with the child); returns what
// body returned, or -1 when the namespace could not be made.
int WithReadOnlyFolder(const std::string& folder,
                       const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    // A mount namespace alone needs privileges. An ordinary user can get them inside a new user
    // namespace, where the system allows that, hence the second attempt.
    if (unshare(CLONE_NEWNS) != 0 &&
        unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      _exit(255);
    }
    // The order matters. Mounts are first made private so that nothing spreads back to the
    // parent's namespace, then the folder is bound onto itself to become a mount point, and only
    // then can that mount be made read-only, since a plain bind ignores the read-only flag.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, folder.c_str(), nullptr,
              MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      _exit(255);
    }
    // The result travels as an exit status, so body must return 0 to 254; 255 is taken by a failed
    // setup. _exit keeps the child from running the parent's exit handlers or flushing its copied
    // buffers.
    _exit(body());
  }
  int status = 0;
  // The status is looked at only after waitpid has returned this child. A child killed by a signal
  // also ends up as -1.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 255) {
    return -1;
  }
  return WEXITSTATUS(status);
}

TEST(SettingsSave, ReadOnlyFileSystemFailsAndSaysWhy) {
  struct {
    const char* name;
    bool file_exists;
  } cases[] = {{"file there", true}, {"no file yet", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = MakeTempFolder("settings-rofs");
    const std::string path = folder + "/sendmail.ini";
    const std::string before = "[Setup]\nsignature=/old\n";
    if (c.file_exists) WriteFile(path, before);
    // A failed expectation inside the child would not reach the parent's test result, so the body
    // returns a number instead: 1 for a save that succeeded, 2 for another error number, 3 for
    // another message.
    const int result = WithReadOnlyFolder(folder, [&] {
      ProfileWriteStatus status = SaveSettings("/new", 1, 1, path);
      if (status.ok()) return 1;
      if (status.error_number != EROFS) return 2;
      if (SaveFailureText(path, status) !=
          "設定を保存できませんでした: " + path +
              "\n読み取り専用のファイルシステムです。") {
        return 3;
      }
      return 0;
    });
    ASSERT_NE(result, -1) << "no mount namespace";
    EXPECT_EQ(result, 0);
    // The read-only mount existed only in the child's namespace, so the parent reads the folder as
    // usual. Without a file the expected text is empty, which would also reveal one that had been
    // created.
    EXPECT_EQ(ReadWholeFile(path), c.file_exists ? before : "");
  }
}

// A folder at the path itself fails as kRead, while a file standing where a parent folder should
// be, as in the next test, fails as kFolder. The user gets a different reason for each.
TEST(SettingsSave, AFolderInTheFilesPlaceFails) {
  const std::string folder = MakeTempFolder("settings-isdir");
  const std::string path = folder + "/sendmail.ini";
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  ProfileWriteStatus status = SaveSettings("/sig", 1, 1, path);
  EXPECT_EQ(status.failure, Failure::kRead);
  EXPECT_EQ(SaveFailureText(path, status),
            "設定を保存できませんでした: " + path +
                "\n同じ名前のフォルダーがあります。");
}

TEST(SettingsSave, AFolderThatIsAFileFails) {
  const std::string folder = MakeTempFolder("settings-notdir");
  WriteFile(folder + "/plain", "x");
  const std::string path = folder + "/plain/sendmail.ini";
  ProfileWriteStatus status = SaveSettings("/sig", 1, 1, path);
  EXPECT_EQ(status.failure, Failure::kFolder);
  EXPECT_EQ(SaveFailureText(path, status),
            "設定を保存できませんでした: " + path +
                "\nフォルダーの途中にファイルがあります。");
  EXPECT_EQ(ReadWholeFile(folder + "/plain"), "x");
}

// An update holds the lock from its read to its rename: a second one cannot
// start in between, and one that waits gets the first one's result to work
// on.
TEST(ProfileUpdate, HoldsItsLockFromReadToRename) {
  const std::string folder = MakeTempFolder("profile-lock");
  const std::string path = folder + "/sendmail.ini";
  {
    // The constructor takes the lock and reads the file, so the lock is already held before Set is
    // called.
    ProfileUpdate first(path);
    ASSERT_TRUE(first.status().ok());
    ASSERT_TRUE(first.Set("Setup", "signflag", "1").ok());
    // A wait of zero gives up at once instead of blocking the test. Both updates live in one
    // process, so the lock must conflict even there, which a traditional fcntl record lock, owned
    // by the process, would not do.
    ProfileUpdate second(path, std::chrono::milliseconds(0));
    EXPECT_EQ(second.status().failure, Failure::kLock);
    EXPECT_EQ(second.status().error_number, EWOULDBLOCK);
    EXPECT_EQ(
        SaveFailureText(path, second.status()),
        "設定を保存できませんでした: " + path + "\nほかの保存が終わりません。");
    // An update that never got the lock must not write. Its failed commit also leaves the first
    // one able to finish.
    EXPECT_FALSE(second.Commit().ok());
    EXPECT_TRUE(first.Commit().ok());
  }
  // Both earlier updates are destroyed by now, so even a zero wait gets the lock, and the file
  // read under it already holds the committed 1.
  ProfileUpdate third(path, std::chrono::milliseconds(0));
  ASSERT_TRUE(third.status().ok());
  EXPECT_EQ(third.file().GetInt("Setup", "signflag", 0), 1);
  // The lock file stays beside the settings file; only these two are there.
  struct stat st;
  // The lock sits on a separate file because the rename replaces the settings file: a lock on that
  // one would stay with the old file while a newcomer locked the new one.
  EXPECT_EQ(stat((folder + "/.sendmail.ini.lock").c_str(), &st), 0);
}

// Two processes each add one to a counter 100 times: with the lock no
// increment is lost. Without it, read-change-write cycles overlap.
TEST(ProfileUpdate, ConcurrentUpdatesLoseNothing) {
  const std::string path = MakeTempFolder("profile-count") + "/sendmail.ini";
  constexpr int kRounds = 100;
  pid_t children[2];
  for (pid_t& child : children) {
    child = fork();
    // The child must leave through _exit, or it would go on with the parent's loop and fork again.
    if (child == 0) {
      for (int i = 0; i < kRounds; ++i) {
        ProfileUpdate update(path);
        if (!update.status().ok()) _exit(1);
        // The count comes from the update's own copy, read under the lock. If both processes read
        // 41 outside it, both would write 42 and one increment would be gone.
        int n = update.file().GetInt("Setup", "count", 0);
        if (!update.Set("Setup", "count", std::to_string(n + 1)).ok() ||
            !update.Commit().ok()) {
          _exit(2);
        }
      }
      _exit(0);
    }
    ASSERT_GT(child, 0);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 200 when nothing is lost; each overwritten increment would lower it.
  EXPECT_EQ(ReadProfileInt(path, "Setup", "count", 0), 2 * kRounds);
}

// Two processes save different values 100 times each; every file seen after
// a save, and the last one, holds one process's values whole.
TEST(SettingsSave, ConcurrentSavesNeverMixFields) {
  const std::string path = MakeTempFolder("settings-mix") + "/sendmail.ini";
  struct Values {
    const char* signature;
    int16_t signflag;
    int16_t sendtype;
  } values[] = {{"/a/署名.txt", 1, 0}, {"/b/sig.txt", 0, 1}};
  auto whole = [&](const StoredSettings& s) {
    for (const Values& v : values) {
      if (s.signature == v.signature && s.signflag == v.signflag &&
          s.sendtype == v.sendtype) {
        return true;
      }
    }
    return false;
  };
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    children[k] = fork();
    if (children[k] == 0) {
      for (int i = 0; i < 100; ++i) {
        const Values& v = values[k];
        if (!SaveSettings(v.signature, v.signflag, v.sendtype, path).ok()) {
          _exit(1);
        }
        // The other process may have saved since, so either set is accepted here, not just the one
        // this child wrote.
        if (!whole(LoadSettings(path))) _exit(2);
      }
      _exit(0);
    }
    ASSERT_GT(children[k], 0);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    // Exit status 1 means a save failed and 2 means a mixed file was seen.
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_TRUE(whole(LoadSettings(path)));
}

}  // namespace
}  // namespace tavrin
