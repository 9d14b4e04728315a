// A queued message file read in pieces as it is sent: CR LF line ends for
// lone LFs only, its size counted ahead, the same octets wherever the reads
// are cut, and a file that changed after it was opened refused.
#include "submit/queue/queued_message.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/files.h"
#include "tests/support/text.h"

namespace tavrin {
namespace {

using testing::SameBytes;

constexpr std::size_t kRead = 64 * 1024;  // the reader's buffer

TEST(QueuedMessageFileTest, GivesTheFileWithCrLfForEachLoneLf) {
  const std::string folder = testing::MakeTempFolder("queued-message");
  struct {
    const char* name;
    std::string file;
    std::string sent;
  } cases[] = {
      {"empty", "", ""},
      {"LF", "a\nb\n", "a\r\nb\r\n"},
      {"CR LF stays", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"lone CR stays", "a\rb", "a\rb"},
      {"LF first", "\n.", "\r\n."},
      {"CR at the end of a read, LF at the start of the next",
       std::string(kRead - 1, 'x') + "\r\ny\n",
       std::string(kRead - 1, 'x') + "\r\ny\r\n"},
      {"lone LF at the start of a read", std::string(kRead, 'x') + "\nz",
       std::string(kRead, 'x') + "\r\nz"},
      {"exactly one read", std::string(kRead, 'q'), std::string(kRead, 'q')},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = folder + "/m" + std::to_string(n++);
    ASSERT_TRUE(testing::WriteFile(path, c.file)) << c.name;
    QueuedMessageFile text;
    ASSERT_EQ(text.Open(path), 0) << c.name;
    EXPECT_EQ(text.Size(), c.sent.size()) << c.name;
    EXPECT_TRUE(SameBytes(text.ToString(), c.sent)) << c.name;
    // A second pass (a transaction sent again) gives the same.
    EXPECT_TRUE(SameBytes(text.ToString(), c.sent)) << c.name;
  }
}

TEST(QueuedMessageFileTest, RefusesWhatIsNotAFileAndAFileThatChanged) {
  const std::string folder = testing::MakeTempFolder("queued-message");
  QueuedMessageFile missing;
  EXPECT_EQ(missing.Open(folder + "/none"), ENOENT);
  const std::string fifo = folder + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  QueuedMessageFile pipe;
  EXPECT_NE(pipe.Open(fifo), 0);

  const std::string path = folder + "/m";
  ASSERT_TRUE(testing::WriteFile(path, "Subject: x\n\nbody\n"));
  QueuedMessageFile text;
  ASSERT_EQ(text.Open(path), 0);
  ASSERT_EQ(::truncate(path.c_str(), 5), 0);
  EXPECT_EQ(text.WriteTo([](std::string_view) { return 0; }), EIO);
}

}  // namespace
}  // namespace tavrin
