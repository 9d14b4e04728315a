// The due index's first line: a --due flush may learn from it alone that
// nothing is due only while it covers every waiting message and new/, cur/
// and queue/ are as it left them.
#include "submit/queue/due_index.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tests/support/files.h"

namespace tavrin {
namespace {

using testing::MakeTempFolder;

// A queue of two messages, "a" and "b", with their envelopes.
std::string MakeQueue() {
  const std::string maildir = MakeTempFolder("due-head") + "/outbox";
  for (const char* sub : {"", "/tmp", "/new", "/cur", "/queue"}) {
    EXPECT_EQ(::mkdir((maildir + sub).c_str(), 0700), 0) << sub;
  }
  for (const char* id : {"a", "b"}) {
    EXPECT_TRUE(testing::WriteFile(maildir + "/new/" + id, "Subject: x\n"));
    EXPECT_TRUE(testing::WriteFile(maildir + "/queue/" + id, "envelope\n"));
  }
  return maildir;
}

TEST(DueIndexHeadTest, TheFirstLineAloneTellsWhenNothingIsDue) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const DueRow waits{now - 60, now + 3600, true, 0, {}};
  const struct {
    const char* label;
    int change;  // what happens to the queue after its index is written
    bool row_for_b = true;
    bool b_owes = true;
    std::int64_t at = 0;            // seconds after now that NoneDue asks
    std::int64_t lifetime = 86400;  // seconds
    std::optional<std::int64_t> waiting;
  } cases[] = {
      {"unchanged", 0, true, true, 0, 86400, 2},
      {"asked again later, still before the first due time", 0, true, true,
       3599, 86400, 2},
      {"a message stored since", 1, true, true, 0, 86400, std::nullopt},
      {"an envelope put in place since", 2, true, true, 0, 86400, std::nullopt},
      {"a message moved to cur/ by a reader", 3, true, true, 0, 86400,
       std::nullopt},
      {"the index cut short", 4, true, true, 0, 86400, std::nullopt},
      {"a folder changed within a second of the index", 5, true, true, 0, 86400,
       std::nullopt},
      {"the first due time come", 0, true, true, 3600, 86400, std::nullopt},
      {"a message past its lifetime", 0, true, true, 0, 60, std::nullopt},
      {"a message in new/ without a row (stored during the flush)", 0, false,
       true, 0, 86400, std::nullopt},
      {"a row that owes nobody", 0, true, false, 0, 86400, std::nullopt},
  };
  std::vector<std::string> queues;
  for (const auto& c : cases) {
    static_cast<void>(c);
    queues.push_back(MakeQueue());
  }
  // The folders older than the index by over a second, so that it is
  // trusted for them.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string& maildir = queues[i];
    if (c.change == 5) {
      ASSERT_TRUE(testing::WriteFile(maildir + "/new/.x", ""));
      ASSERT_EQ(::unlink((maildir + "/new/.x").c_str()), 0);
    }
    std::unordered_map<std::string, DueRow> rows{{"a", waits}};
    if (c.row_for_b) {
      rows["b"] = waits;
      rows["b"].owes = c.b_owes;
    }
    DueIndex::Save(maildir, rows);
    switch (c.change) {
      case 1:
        ASSERT_TRUE(testing::WriteFile(maildir + "/queue/c", "envelope\n"));
        ASSERT_TRUE(testing::WriteFile(maildir + "/new/c", "Subject: x\n"));
        break;
      case 2:
        ASSERT_TRUE(testing::WriteFile(maildir + "/tmp/b", "envelope 2\n"));
        ASSERT_EQ(::rename((maildir + "/tmp/b").c_str(),
                           (maildir + "/queue/b").c_str()),
                  0);
        break;
      case 3:
        ASSERT_EQ(::rename((maildir + "/new/a").c_str(),
                           (maildir + "/cur/a:2,S").c_str()),
                  0);
        break;
      case 4: {  // its first line whole, a row's end gone
        const std::string path = maildir + "/due-index";
        const auto size = testing::ReadWholeFile(path).size();
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size - 1)), 0);
        break;
      }
    }
    EXPECT_EQ(DueIndex::NoneDue(maildir, now + c.at, c.lifetime), c.waiting)
        << c.label;
  }
}

// The rows of an index that claims the whole queue stand as a whole index's
// do: Load reads them back, and a cut index counts for nothing.
TEST(DueIndexHeadTest, AWholeIndexKeepsItsRows) {
  const std::string maildir = MakeQueue();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::unordered_map<std::string, DueRow> rows{
      {"a", DueRow{now - 60, now + 60, true, 5, {1, 2, 3, 4}}},
      {"b", DueRow{now - 30, now + 30, true, 6, {7, 8, 9, 10}}}};
  DueIndex::Save(maildir, rows);
  DueIndex index;
  index.Load(maildir);
  ASSERT_FALSE(index.empty());
  const std::string text = testing::ReadWholeFile(maildir + "/due-index");
  ASSERT_TRUE(testing::WriteFile(maildir + "/due-index",
                                 text.substr(0, text.size() - 1)));
  index.Load(maildir);
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(DueIndex::NoneDue(maildir, now, 86400), std::nullopt);
}

}  // namespace
}  // namespace tavrin
