/*
 * Checks how a path or an open descriptor becomes bytes in memory, either copied into a string or
 * mapped, under a size limit and a rule on which kinds of file are accepted. The outcome comes
 * back as a status beside the bytes. A fixture gives the test a fresh folder and writes its input
 * files there. Where a mapped file is cut or rewritten under the program, the check runs as a
 * death test, because the expected result is the end of the process. The closing test turns
 * statuses and error numbers into messages.
 */
#include "common/read_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace tavrin {
namespace {

// Removing the folder also clears the FIFOs and links a test made in it; a link is deleted itself,
// not what it points to.
class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "read_file_XXXXXX";
    // mkdtemp replaces the X's in the buffer it is given, so the pattern holds the real folder
    // name only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = folder_ + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    // ASSERT_NE returns without a value and cannot be used in a function that returns a string, so
    // a failed open is recorded here and the writes are skipped by the test below.
    EXPECT_NE(file, nullptr) << path;
    if (file) {
      std::fwrite(bytes.data(), 1, bytes.size(), file);
      std::fclose(file);
    }
    return path;
  }
  std::string folder_;
};

TEST_F(ReadFileTest, KindsOfFileAndTheirOutcome) {
  const std::string text = Write("a.txt", "TO: a\nSUB: s\n");
  const std::string empty = Write("empty.txt", "");
  // The loop below reads with a limit of 100: exactly 100 bytes still pass, and 101 are refused
  // with no text handed back.
  const std::string at_limit = Write("limit.txt", std::string(100, 'x'));
  const std::string over = Write("over.txt", std::string(101, 'x'));
  const std::string fifo = folder_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string dangling = folder_ + "/dangling";
  // A relative target is looked up from the link's own folder, where nothing is called "nowhere";
  // the link exists but leads to no file.
  ASSERT_EQ(symlink("nowhere", dangling.c_str()), 0);
  const std::string linked = folder_ + "/linked";
  ASSERT_EQ(symlink("a.txt", linked.c_str()), 0);

  struct {
    std::string name, path;
    FileSource source;
    ReadStatus status;
    std::string text;
  } cases[] = {
      {"regular", text, FileSource::kRegularFile, ReadStatus::kOk,
       "TO: a\nSUB: s\n"},
      {"through a link", linked, FileSource::kRegularFile, ReadStatus::kOk,
       "TO: a\nSUB: s\n"},
      {"empty", empty, FileSource::kRegularFile, ReadStatus::kOk, ""},
      {"at the limit", at_limit, FileSource::kRegularFile, ReadStatus::kOk,
       std::string(100, 'x')},
      {"over the limit", over, FileSource::kRegularFile, ReadStatus::kTooLarge,
       ""},
      {"missing", folder_ + "/none", FileSource::kFileOrStream,
       ReadStatus::kMissing, ""},
      {"below a file", text + "/x", FileSource::kFileOrStream,
       ReadStatus::kMissing, ""},
      {"dangling link", dangling, FileSource::kFileOrStream,
       ReadStatus::kDanglingLink, ""},
      {"folder", folder_, FileSource::kFileOrStream, ReadStatus::kFolder, ""},
      // A FIFO nobody writes to is refused at once, not waited on.
      {"fifo as configuration", fifo, FileSource::kRegularFile,
       ReadStatus::kNotRegular, ""},
      {"device as configuration", "/dev/null", FileSource::kRegularFile,
       ReadStatus::kNotRegular, ""},
      {"endless device", "/dev/zero", FileSource::kFileOrStream,
       ReadStatus::kTooLarge, ""},
  };
  for (const auto& c : cases) {
    FileContent content = ReadWholeFile(c.path, 100, c.source);
    EXPECT_EQ(content.status, c.status) << c.name;
    EXPECT_EQ(content.text, c.text) << c.name;
    EXPECT_EQ(content.limit, 100u) << c.name;
    EXPECT_EQ(content.ok(), content.status == ReadStatus::kOk) << c.name;
    EXPECT_EQ(content.map, nullptr) << c.name;
    // Mapping gives the same outcome and bytes; only a regular file with
    // bytes in it is mapped rather than read.
    FileContent mapped = MapWholeFile(c.path, 100, c.source, "shrunk\n");
    EXPECT_EQ(mapped.status, c.status) << c.name;
    EXPECT_EQ(mapped.bytes(), c.text) << c.name;
    // Being mapped is tied to success and to having bytes: the empty file succeeds without a map,
    // and the refused kinds have none either.
    EXPECT_EQ(mapped.map != nullptr, mapped.ok() && !c.text.empty()) << c.name;
    if (mapped.map) {
      EXPECT_TRUE(mapped.text.empty()) << c.name;
    }
  }
}

// A file that another program cuts short while it is mapped takes away bytes
// still to be read: touching them ends the process with the map's text and
// status 66, never with a crash or with the missing bytes silently zero.
TEST_F(ReadFileTest, MappedFileThatShrinksEndsTheRunWithItsText) {
  // In this style the child runs the test again from its start, so it has its own folder and
  // files, and the cut is made to the child's file.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = Write("big.txt", std::string(1 << 20, 'x'));
  auto touch_after_cut = [&] {
    FileContent mapped =
        MapWholeFile(path, std::size_t{1} << 30, FileSource::kFileOrStream,
                     "Tavrin: the file shrank\n");
    // Status 1 differs from the expected 66, so a failed map or cut cannot pass for the guarded
    // end.
    if (!mapped.map || truncate(path.c_str(), 10) != 0) std::_Exit(1);
    // The volatile sum keeps the compiler from dropping the loop, whose reads are what cause the
    // fault.
    volatile char sum = 0;
    for (char c : mapped.bytes()) sum = sum + c;
    std::_Exit(0);  // never reached: the bytes past 4 KiB are gone
  };
  EXPECT_EXIT(touch_after_cut(), ::testing::ExitedWithCode(66),
              "Tavrin: the file shrank");
  // A fault that is not in a guarded map is left to its default action.
  const std::string small = Write("small.txt", "TO: a\nSUB: s\n");
  auto stray_fault = [&] {
    FileContent mapped =
        MapWholeFile(small, 4096, FileSource::kFileOrStream, "guarded\n");
    if (!mapped.map) std::_Exit(1);
    // The map is still live here, but the signal is raised by hand and comes from no access to it,
    // so the process must die of SIGBUS itself rather than exit with 66.
    raise(SIGBUS);
    std::_Exit(0);
  };
  EXPECT_EXIT(stray_fault(), ::testing::KilledBySignal(SIGBUS), "");
}

// A file rewritten in place while it is mapped, even to the same size, is
// found changed when its bytes have been used: the process ends with the
// map's text and status 66. Unchanged, or with another file put in its
// place (the mapped one is then whole), nothing happens.
TEST_F(ReadFileTest, MappedFileRewrittenInPlaceEndsTheRunWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = Write("mail.txt", "TO: a\nSUB: s\nbody\n");
  FileContent mapped = MapWholeFile(path, 4096, FileSource::kFileOrStream,
                                    "Tavrin: the file changed\n");
  ASSERT_NE(mapped.map, nullptr);
  mapped.map->EndRunIfChanged();  // returns: nothing changed
  const std::string saved = Write("saved.txt", "TO: b\nSUB: t\nnew\n");
  // The rename gives the path a new file, while the old one lives on as long as it is mapped; that
  // is why the old bytes can still be compared below.
  ASSERT_EQ(rename(saved.c_str(), path.c_str()), 0);
  mapped.map->EndRunIfChanged();  // returns: the mapped file is whole
  EXPECT_EQ(mapped.bytes(), "TO: a\nSUB: s\nbody\n");
  FileContent again = MapWholeFile(path, 4096, FileSource::kFileOrStream,
                                   "Tavrin: the file changed\n");
  ASSERT_NE(again.map, nullptr);
  // From here on the map is of the file now at the path, the one the rewrite below changes.
  mapped = std::move(again);
  auto rewrite = [&] {
    const int fd = open(path.c_str(), O_WRONLY);
    // Offset 13 is where the body starts, after 6 bytes of "TO: b\n" and 7 of "SUB: t\n". The 4
    // bytes replace "new\n" exactly, so the file stays at 17 bytes and its size gives nothing
    // away.
    if (fd < 0 || pwrite(fd, "BODY", 4, 13) != 4) std::_Exit(1);
    close(fd);
    mapped.map->EndRunIfChanged();
    std::_Exit(0);
  };
  EXPECT_EXIT(rewrite(), ::testing::ExitedWithCode(66),
              "Tavrin: the file changed");
}

TEST_F(ReadFileTest, PipeIsReadToItsEndOrItsLimit) {
  struct {
    std::size_t written;
    ReadStatus status;
  } cases[] = {
      {0, ReadStatus::kOk},
      {1000, ReadStatus::kOk},
      {300000, ReadStatus::kOk},  // more than one pipe buffer
      {300001, ReadStatus::kTooLarge},
      {5000000, ReadStatus::kTooLarge},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      // If the child kept a read end, its writes would block on a full pipe once the parent
      // stopped reading, and the parent would wait for it forever.
      close(fds[0]);
      const std::string chunk(4096, 'y');
      std::size_t left = c.written;
      while (left > 0) {
        std::size_t n = left < chunk.size() ? left : chunk.size();
        if (write(fds[1], chunk.data(), n) <= 0) _exit(1);
        left -= n;
      }
      // _exit leaves without running the exit handlers or flushing the stdio buffers copied from
      // the test process.
      _exit(0);
    }
    // The reader sees the end of the pipe only when no write end is open, so the parent's copy
    // must go before reading starts.
    close(fds[1]);
    const std::string path = "/dev/fd/" + std::to_string(fds[0]);
    FileContent content =
        ReadWholeFile(path, 300000, FileSource::kFileOrStream);
    // This has to come before waitpid: with 5000000 bytes the reader gives up at the limit, and
    // closing the last read end makes the blocked writer's write fail or kill it.
    close(fds[0]);
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_EQ(content.status, c.status) << c.written;
    if (c.status == ReadStatus::kOk) {
      EXPECT_EQ(content.text, std::string(c.written, 'y')) << c.written;
    }
  }
}

TEST_F(ReadFileTest, AFileOpenedByTheCallerIsReadByTheSameRules) {
  const std::string text = Write("a.txt", "Subject: x\n\nbody\n");
  const std::string over = Write("over.txt", std::string(101, 'x'));
  const std::string fifo = folder_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct {
    std::string name, path;
    ReadStatus status;
    std::string bytes;
  } cases[] = {
      {"regular file", text, ReadStatus::kOk, "Subject: x\n\nbody\n"},
      {"over the limit", over, ReadStatus::kTooLarge, ""},
      {"folder", folder_, ReadStatus::kFolder, ""},
      {"FIFO", fifo, ReadStatus::kNotRegular, ""},
  };
  for (const auto& c : cases) {
    // O_NONBLOCK lets the FIFO open at once; without it, open would wait for a writer that never
    // comes.
    const int fd = open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.name;
    FileContent content = ReadOpenFile(fd, 100);
    EXPECT_EQ(content.status, c.status) << c.name;
    EXPECT_EQ(content.bytes(), c.bytes) << c.name;
    // The caller's file stays open.
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << c.name;
    close(fd);
  }
}

TEST_F(ReadFileTest, ProblemsAreNamed) {
  FileContent content;
  // The limit travels with the content, and the message for a file that is too large takes its
  // number from it: 256 << 20 bytes is shown as 256 MiB.
  content.limit = std::size_t{256} << 20;
  struct {
    ReadStatus status;
    int error;
    std::string expected;
  } cases[] = {
      {ReadStatus::kTooLarge, 0, "大きすぎます (上限は 256 MiB です)"},
      {ReadStatus::kNotRegular, 0,
       "普通のファイルではありません (FIFO やデバイスは読みません)"},
      {ReadStatus::kDanglingLink, ENOENT,
       "シンボリックリンクの指す先がありません"},
      {ReadStatus::kFolder, EISDIR, std::strerror(EISDIR)},
      {ReadStatus::kFailed, EACCES,
       std::strerror(EACCES) +
           std::string("、ファイルとフォルダーの権限を確かめてください")},
      {ReadStatus::kOk, 0, ""},
  };
  for (const auto& c : cases) {
    content.status = c.status;
    content.error = c.error;
    EXPECT_EQ(ReadProblem(content), c.expected) << c.expected;
  }
  // 65536 bytes become 64 KiB and 1048576 become 1 MiB, while 100 is below one KiB and stays in
  // bytes.
  EXPECT_EQ(SizeText(std::size_t{64} << 10), "64 KiB");
  EXPECT_EQ(SizeText(std::size_t{1} << 20), "1 MiB");
  EXPECT_EQ(SizeText(100), "100 バイト");
}

}  // namespace
}  // namespace tavrin
