/*
 * Runs FileBatch on real temporary folders while a RecordingFileSystem notes the calls made
 * through Files() and can make a chosen one fail. The first test tries the recorder's own
 * durability check on orders of steps made by hand. The others add files under hidden names with a
 * stage and a group number, commit, and compare the record and the folder with what should be
 * there. The recorder has to exist before the calls it is asked about.
 */
#include "common/file_batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_writer.h"
#include "tests/support/files.h"
#include "tests/support/recording_files.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::MakeTempFolder;
using testing::ReadWholeFile;
using testing::RecordingFileSystem;
using Kind = RecordingFileSystem::Kind;

// Copies text into the writer, so that it outlives the temporary string it was made from, whenever
// the batch calls it.
FileBatch::Writer Text(const std::string& text) {
  return [text](int fd) { return WriteAll(fd, text); };
}

// The recording file system's check is what the batch tests lean on: a
// file renamed into place before its data is synced, or one whose folder is
// not synced after the rename, must fail it.
TEST(FileBatchTest, TheDurabilityCheckFailsEveryWrongOrder) {
  enum Step { kWrite, kSyncAll, kSyncFile, kRename, kSyncFolder };
  const struct {
    const char* label;
    std::vector<Step> steps;
    bool durable;
  } cases[] = {
      {"synced, renamed, folder synced",
       {kWrite, kSyncAll, kRename, kSyncFolder},
       true},
      {"its own fsync", {kWrite, kSyncFile, kRename, kSyncFolder}, true},
      {"renamed before the data was synced",
       {kWrite, kRename, kSyncAll, kSyncFolder},
       false},
      {"no sync of the data", {kWrite, kRename, kSyncFolder}, false},
      {"no sync of the folder", {kWrite, kSyncAll, kRename}, false},
      {"folder synced before the rename",
       {kWrite, kSyncAll, kSyncFolder, kRename},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string folder = MakeTempFolder("check");
    RecordingFileSystem files;
    FileSystem& real = Files();
    int fd = -1;
    ASSERT_EQ(real.CreateNew(folder + "/.t", 0600, &fd), 0);
    int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    for (Step step : c.steps) {
      switch (step) {
        case kWrite:
          EXPECT_EQ(real.Write(fd, "data"), 0);
          break;
        case kSyncAll:
          EXPECT_EQ(real.SyncFileSystem(folder_fd), 0);
          break;
        case kSyncFile:
          EXPECT_EQ(real.Sync(fd), 0);
          break;
        case kRename:
          EXPECT_EQ(real.Rename(folder + "/.t", folder + "/t"), 0);
          break;
        case kSyncFolder:
          EXPECT_EQ(real.SyncFolder(folder), 0);
          break;
      }
    }
    // Closed after the last step, because the sync of the file needs fd open wherever it stands in
    // the order.
    real.Close(fd);
    ::close(folder_fd);
    EXPECT_EQ(static_cast<bool>(files.Durable(folder + "/t")), c.durable);
  }
}

// Every file of a commit is durable; each stage's files are durable before
// a later stage's file is put in place, and the data is synced once.
TEST(FileBatchTest, ACommitMakesEveryFileDurableStageByStage) {
  const std::string folder = MakeTempFolder("batch");
  for (const char* sub : {"/a", "/b"}) {
    ASSERT_EQ(::mkdir((folder + sub).c_str(), 0700), 0);
  }
  RecordingFileSystem files;
  FileBatch batch;
  ASSERT_EQ(batch.Open(folder), 0);
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    // Stage 1 is added ahead of stage 0, so the order on disk has to come from the stage number
    // and not from the order of the calls.
    ASSERT_EQ(batch.Add(folder + "/.b" + n, folder + "/b/" + n, 0600, 1, i,
                        Text("b" + n)),
              0);
    ASSERT_EQ(batch.Add(folder + "/.a" + n, folder + "/a/" + n, 0600, 0, i,
                        Text("a" + n)),
              0);
  }
  EXPECT_FALSE(fs::exists(folder + "/a/0"));
  BatchResult result = batch.Commit();
  EXPECT_TRUE(result.ok());
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_TRUE(files.Durable(folder + "/a/" + n)) << n;
    EXPECT_TRUE(files.Durable(folder + "/b/" + n)) << n;
    // Each a file is checked against the b files of every group, nine pairs in all: a stage is
    // finished for the whole batch before the next begins, so a2 comes before b0.
    for (int j = 0; j < 3; ++j) {
      EXPECT_TRUE(files.DurableBefore(folder + "/a/" + n,
                                      folder + "/b/" + std::to_string(j)))
          << n << " " << j;
    }
    EXPECT_EQ(ReadWholeFile(folder + "/b/" + n), "b" + n);
  }
  // Six files cost one sync of the data, and one folder sync for each of the two folders rather
  // than one a file.
  EXPECT_EQ(files.Count(Kind::kSyncAll), 1);
  EXPECT_EQ(files.Count(Kind::kSyncFolder), 2);
  EXPECT_EQ(batch.pending(), 0u);
}

// A failed sync of the data puts nothing in place; a failed rename keeps
// the later stages of its group out, and only those; what was not
// committed leaves no temporary file.
TEST(FileBatchTest, AFailureKeepsWhatCouldBeLostOutOfPlace) {
  const struct {
    const char* label;
    Kind kind;
    // Counts calls of the kind from 0. With two groups the renames run a0, a1, b0, b1, so 0 hits
    // a0, which also keeps b0 out, and 2 hits b0 when a0 is already in place.
    int n;
    std::vector<std::string> placed;
    std::vector<int> failed;
  } cases[] = {
      {"data sync", Kind::kSyncAll, 0, {}, {}},
      {"first group's first stage", Kind::kRename, 0, {"a1", "b1"}, {0}},
      {"first group's second stage", Kind::kRename, 2, {"a0", "a1", "b1"}, {0}},
      {"folder sync (not told)",
       Kind::kSyncFolder,
       0,
       {"a0", "a1", "b0", "b1"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string folder = MakeTempFolder("batch-fail");
    RecordingFileSystem files;
    {
      // The batch lives in its own block so that its destructor has run before the folder is
      // listed below.
      FileBatch batch;
      ASSERT_EQ(batch.Open(folder), 0);
      for (int group : {0, 1}) {
        const std::string n = std::to_string(group);
        ASSERT_EQ(batch.Add(folder + "/.a" + n, folder + "/a" + n, 0600, 0,
                            group, Text("x")),
                  0);
        ASSERT_EQ(batch.Add(folder + "/.b" + n, folder + "/b" + n, 0600, 1,
                            group, Text("y")),
                  0);
      }
      // Never committed: gone with the batch.
      ASSERT_EQ(batch.Add(folder + "/.c", folder + "/c", 0600, 0, 2, Text("z")),
                0);
      batch.Drop(2);
      ASSERT_EQ(batch.Add(folder + "/.d", folder + "/d", 0600, 0, 3, Text("z")),
                0);
      batch.Drop(3);
      // Set after the adds, so that the failure falls in Commit.
      files.Fail(c.kind, c.n, EIO);
      BatchResult result = batch.Commit();
      // Of these failures error tells only of the data sync; a failed rename shows up in failed as
      // its group's number, and a failed folder sync in neither.
      EXPECT_EQ(result.error != 0, c.kind == Kind::kSyncAll);
      EXPECT_EQ(result.failed, c.failed);
    }
    std::vector<std::string> names;
    // The listing includes names that begin with a dot, so a leftover .a0 makes the comparison
    // fail.
    for (const auto& e : fs::directory_iterator(folder)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.placed);
  }
}

}  // namespace
}  // namespace tavrin
