#include "common/file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/support/files.h"
#include "tests/support/recording_files.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::MakeTempFolder;
using testing::ReadWholeFile;
using testing::RecordingFileSystem;
using testing::WriteFile;
using Kind = RecordingFileSystem::Kind;

std::size_t EntriesIn(const std::string& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

TEST(FileWriterTest, ReplaceFileIsDurableBeforeItReturns) {
  const std::string folder = MakeTempFolder("writer");
  const struct {
    const char* label;
    bool existed;
    mode_t mode;
  } cases[] = {{"new file", false, 0600}, {"replaced", true, 0640}};
  for (const auto& c : cases) {
    const std::string path = folder + "/" + c.label;
    if (c.existed) {
      ASSERT_TRUE(WriteFile(path, "old"));
    }
    RecordingFileSystem files;
    ASSERT_TRUE(ReplaceFile(path, "new text\n", c.mode).ok()) << c.label;
    EXPECT_TRUE(files.Durable(path)) << c.label;
    EXPECT_EQ(ReadWholeFile(path), "new text\n") << c.label;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.label;
  }
  EXPECT_EQ(EntriesIn(folder), std::size(cases));  // no temporary file left
}

// Whichever call fails, the old file stays whole and no temporary file is
// left; the step says what to tell the user.
TEST(FileWriterTest, AFailureAtAnyStepLeavesTheOldFile) {
  const struct {
    Kind kind;
    ReplaceStep step;
  } cases[] = {
      {Kind::kCreate, ReplaceStep::kWrite},
      {Kind::kWrite, ReplaceStep::kWrite},
      {Kind::kSync, ReplaceStep::kWrite},
      {Kind::kClose, ReplaceStep::kWrite},
      {Kind::kRename, ReplaceStep::kRename},
  };
  for (const auto& c : cases) {
    const std::string folder = MakeTempFolder("writer");
    const std::string path = folder + "/settings.ini";
    ASSERT_TRUE(WriteFile(path, "old"));
    RecordingFileSystem files;
    files.Fail(c.kind, 0, EIO);
    ReplaceResult result = ReplaceFile(path, "new", 0600);
    const int kind = static_cast<int>(c.kind);
    EXPECT_EQ(result.error, EIO) << kind;
    EXPECT_EQ(result.step, c.step) << kind;
    EXPECT_EQ(ReadWholeFile(path), "old") << kind;
    EXPECT_EQ(EntriesIn(folder), 1u) << kind;
  }
}

// A sync of the folder that fails after the rename is not a failure: the new
// file is in place, and the caller must not write it again.
TEST(FileWriterTest, AFolderSyncAfterTheRenameIsNotReported) {
  const std::string path = MakeTempFolder("writer") + "/a";
  RecordingFileSystem files;
  files.Fail(Kind::kSyncFolder, 0, EIO);
  EXPECT_TRUE(ReplaceFile(path, "x", 0600).ok());
  EXPECT_EQ(ReadWholeFile(path), "x");
}

// The checker itself: a write renamed without a sync, or without a sync of
// the folder, is not durable.
TEST(FileWriterTest, RecorderNoticesAMissingSync) {
  const std::string folder = MakeTempFolder("writer");
  RecordingFileSystem files;
  FileSystem& fs = Files();
  int fd = -1;
  ASSERT_EQ(fs.CreateNew(folder + "/.t", 0600, &fd), 0);
  ASSERT_EQ(fs.Write(fd, "data"), 0);
  ASSERT_EQ(fs.Close(fd), 0);
  ASSERT_EQ(fs.Rename(folder + "/.t", folder + "/t"), 0);
  ASSERT_EQ(fs.SyncFolder(folder), 0);
  EXPECT_FALSE(files.Durable(folder + "/t"));

  ASSERT_EQ(fs.CreateNew(folder + "/.u", 0600, &fd), 0);
  ASSERT_EQ(fs.Write(fd, "data"), 0);
  ASSERT_EQ(fs.Sync(fd), 0);
  ASSERT_EQ(fs.Close(fd), 0);
  ASSERT_EQ(fs.Rename(folder + "/.u", folder + "/u"), 0);
  EXPECT_FALSE(files.Durable(folder + "/u"));
  ASSERT_EQ(fs.SyncFolder(folder), 0);
  EXPECT_TRUE(files.Durable(folder + "/u"));
  EXPECT_TRUE(files.PlacedBefore(folder + "/t", folder + "/u"));
}

}  // namespace
}  // namespace tavrin
