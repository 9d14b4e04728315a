// The delivery log's rotation: past its size the log moves to
// delivery.log.1 (and on, keeping a few), the lines of one run stay in one
// file, and runs that append at the same time lose no line and split none.
#include "submit/queue/delivery_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace tavrin {
namespace {

using testing::ReadWholeFile;

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::int64_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A run's line n: about a hundred bytes, told apart by its recipient.
bool AppendLine(DeliveryLog& log, const std::string& writer, int n) {
  return log.Append(1798838809, "<m@example.jp>",
                    writer + "-" + std::to_string(n) + "@example.jp",
                    DeliveryResult::kSent, "250 2.0.0 Ok: queued as ABCDEF",
                    "1798838809.M720094P5639Q1.vm");
}

TEST(DeliveryLogTest, RotatesAtItsSizeKeepingAFewFiles) {
  const std::string folder = testing::MakeTempFolder("delivery_log");
  ASSERT_FALSE(folder.empty());
  // The folder is made at the first line.
  const std::string path = folder + "/state/tavrin/delivery.log";
  const DeliveryLogLimits limits{.limit = 1200, .keep = 3};
  // Runs of 5 lines each (about 600 bytes): two runs fill a file, and the
  // third's first line rotates it.
  for (int run = 0; run < 12; ++run) {
    DeliveryLog log(path, limits);
    for (int n = 0; n < 5; ++n) {
      ASSERT_TRUE(AppendLine(log, "r" + std::to_string(run), n))
          << run << " " << n;
    }
  }
  for (int n : {1, 2, 3}) {
    const std::string rotated = path + "." + std::to_string(n);
    EXPECT_GT(SizeOf(rotated), 0) << rotated;
    EXPECT_LE(SizeOf(rotated), limits.limit) << rotated;
  }
  EXPECT_EQ(SizeOf(path + ".4"), -1);  // beyond keep: gone
  EXPECT_LE(SizeOf(path), limits.limit);
  // Newest in delivery.log, then .1, .2, .3: the last eight runs, each
  // whole in one file, in order.
  std::vector<std::string> lines;
  for (const std::string& file :
       {path + ".3", path + ".2", path + ".1", path}) {
    const std::vector<std::string> in = LinesOf(ReadWholeFile(file));
    lines.insert(lines.end(), in.begin(), in.end());
  }
  ASSERT_EQ(lines.size(), 40u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string want = "\tr" + std::to_string(4 + i / 5) + "-" +
                             std::to_string(i % 5) + "@example.jp\t";
    EXPECT_NE(lines[i].find(want), std::string::npos) << i << ": " << lines[i];
    EXPECT_EQ(lines[i].find("\t\t"), std::string::npos);
  }
}

// A run that logs more than the limit keeps all its lines in one file.
TEST(DeliveryLogTest, OneRunsLinesStayTogether) {
  const std::string folder = testing::MakeTempFolder("delivery_log");
  const std::string path = folder + "/delivery.log";
  {
    DeliveryLog first(path, {.limit = 300, .keep = 2});
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(AppendLine(first, "old", n));
  }
  DeliveryLog log(path, {.limit = 300, .keep = 2});
  for (int n = 0; n < 30; ++n) ASSERT_TRUE(AppendLine(log, "big", n));
  EXPECT_EQ(LinesOf(ReadWholeFile(path)).size(), 30u);
  EXPECT_EQ(LinesOf(ReadWholeFile(path + ".1")).size(), 3u);
}

// Held lines wait for WriteHeld (or the end of the log object), then go
// whole and in order; rotation still keeps one run's lines together.
TEST(DeliveryLogTest, HeldLinesGoTogetherWhenWritten) {
  const std::string folder = testing::MakeTempFolder("delivery_log");
  const std::string path = folder + "/delivery.log";
  {
    DeliveryLog first(path, {.limit = 300, .keep = 2});
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(AppendLine(first, "old", n));
  }
  {
    DeliveryLog log(path, {.limit = 300, .keep = 2});
    log.Hold();
    for (int n = 0; n < 5; ++n) ASSERT_TRUE(AppendLine(log, "held", n));
    EXPECT_EQ(LinesOf(ReadWholeFile(path)).size(), 3u);  // not yet
    ASSERT_TRUE(log.WriteHeld());
    const std::vector<std::string> lines = LinesOf(ReadWholeFile(path));
    ASSERT_EQ(lines.size(), 5u);
    for (int n = 0; n < 5; ++n) {
      EXPECT_NE(lines[n].find("held-" + std::to_string(n) + "@"),
                std::string::npos)
          << lines[n];
    }
    EXPECT_EQ(LinesOf(ReadWholeFile(path + ".1")).size(), 3u);
    ASSERT_TRUE(AppendLine(log, "last", 0));
  }
  // The one still held when the log ended.
  EXPECT_EQ(LinesOf(ReadWholeFile(path)).size(), 6u);
}

// Two processes append at once, each line a run of its own (so each may
// rotate): every line of both is in one of the files, exactly once and
// whole.
TEST(DeliveryLogTest, TwoWritersAtOnceLoseNoLine) {
  const std::string folder = testing::MakeTempFolder("delivery_log");
  const std::string path = folder + "/delivery.log";
  const DeliveryLogLimits limits{.limit = 4096, .keep = 1000};
  constexpr int kLines = 400;
  std::vector<pid_t> children;
  for (const char* writer : {"w1", "w2"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int n = 0; n < kLines; ++n) {
        DeliveryLog log(path, limits);
        ok = AppendLine(log, writer, n) && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::map<std::string, int> seen;
  int files = 0;
  for (int n = 0; n < limits.keep; ++n) {
    const std::string file = n ? path + "." + std::to_string(n) : path;
    if (SizeOf(file) < 0) break;
    ++files;
    EXPECT_LE(SizeOf(file), limits.limit) << file;
    for (const std::string& line : LinesOf(ReadWholeFile(file))) {
      // Whole: six fields, the recipient the third.
      std::vector<std::string> fields;
      std::istringstream in(line);
      for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
      ASSERT_EQ(fields.size(), 6u) << line;
      ++seen[fields[2]];
    }
  }
  EXPECT_GT(files, 2);  // it did rotate, several times
  ASSERT_EQ(seen.size(), 2u * kLines);
  for (const auto& [to, count] : seen) EXPECT_EQ(count, 1) << to;
}

}  // namespace
}  // namespace tavrin
