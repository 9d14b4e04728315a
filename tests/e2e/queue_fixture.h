// What the outbox queue's end-to-end tests share: a private set of the
// user's folders, a mail profile that says outbox or SMTP, numbered mail
// files, and the queue's folders looked into.
#ifndef TAVRIN_TESTS_E2E_QUEUE_FIXTURE_H_
#define TAVRIN_TESTS_E2E_QUEUE_FIXTURE_H_

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/files.h"
#include "tests/support/test_smtp_server.h"

namespace tavrin::testing {

// For UseSmtp: a flush over one connection, as tests of what one
// connection does (its round trips, its order, one message sent after
// another's result) need; a flush to a server without CHUNKING uses
// several by default.
inline constexpr char kOneConnection[] = "connections=1\n";

class QueueFixture : public ::testing::Test {
 protected:
  using Strings = std::vector<std::string>;

  // Folders named after prefix; the profile's [Mail] from= is sender.
  QueueFixture(std::string prefix, std::string sender)
      : prefix_(std::move(prefix)), sender_(std::move(sender)) {}

  void SetUp() override {
    folders_ = MakeTavrinFolders(prefix_);
    ASSERT_FALSE(folders_.folder.empty());
    const std::string share = folders_.data + "/tavrin";
    sent_ = share + "/sent";
    failed_ = share + "/failed";
    log_ = folders_.home + "/.local/state/tavrin/delivery.log";
    UseOutbox();
  }

  void WriteProfile(const std::string& lines) {
    WriteFile(folders_.config + "/tavrin/mailprofile.ini",
              "[Mail]\nfrom=" + sender_ + "\n" + lines);
  }
  void UseOutbox(const std::string& extra = "") { WriteProfile(extra); }
  void UseSmtp(int port, const std::string& extra = "") {
    WriteProfile(
        "transport=smtp\n[SMTP]\nurl=smtp://127.0.0.1:" + std::to_string(port) +
        "\nallow_plaintext=1\ntimeout=20\n" + extra);
  }

  // A mail file to recipients with the subject "<subject> <n>" and the body
  // "message-<n>".
  std::string Mail(int n, const Strings& to,
                   const std::string& subject = "お知らせ") {
    std::string text = "TO: ";
    for (std::size_t i = 0; i < to.size(); ++i) {
      text += (i ? "; " : "") + to[i];
    }
    text += "\nSUB: " + subject + " " + std::to_string(n) + "\nmessage-" +
            std::to_string(n) + "\n";
    const std::string path =
        folders_.folder + "/mail" + std::to_string(n) + ".txt";
    WriteFile(path, text);
    return path;
  }

  ProcessResult Run(const Strings& words) {
    return RunTavrin(folders_, words, {}, "C.UTF-8", 120);
  }

  // Sends mail n through the outbox, which must store it (the profile must
  // say outbox).
  void Store(int n, const Strings& to, const Strings& options = {}) {
    Strings words = {Mail(n, to)};
    words.insert(words.end(), options.begin(), options.end());
    ProcessResult run = Run(words);
    ASSERT_EQ(run.status, 0) << run.err;
  }

  Strings Waiting() { return FilesIn(folders_.outbox + "/new"); }
  Strings Sent() { return FilesIn(sent_ + "/new"); }
  Strings Failed() { return FilesIn(failed_ + "/new"); }
  // The envelope files, without the lock and temporary files.
  Strings Envelopes() {
    Strings names;
    for (const std::string& name : FilesIn(folders_.outbox + "/queue")) {
      if (name[0] != '.') names.push_back(name);
    }
    return names;
  }

  // Stores mail 1 to count in the outbox, each to two recipients of its
  // own.
  void StoreTwoRecipientMessages(int count) {
    for (int n = 1; n <= count; ++n) {
      Store(n, {"a" + std::to_string(n) + "@example.jp",
                "b" + std::to_string(n) + "@example.jp"});
    }
    ASSERT_EQ(Waiting().size(), static_cast<std::size_t>(count));
  }

  // Starts tavrin --flush up to `rounds` times while messages wait, and
  // kills it with SIGKILL once received() (the messages the server has
  // stored) has grown by 1 to `spread` (most kills fall right after the
  // server took a message, the window in question) or, every fourth round,
  // at once; then flushes to the end. after_kill (if given) looks at the
  // folders after each kill. Returns how many flushes were killed.
  int KillFlushesAtRandomPoints(
      int rounds, unsigned seed, int spread,
      const std::function<int()>& received,
      const std::function<void()>& after_kill = nullptr) {
    std::mt19937 random(seed);
    int kills = 0;
    for (int round = 0; round < rounds && !Waiting().empty(); ++round) {
      const int target =
          round % 4 == 0 ? received()
                         : received() + 1 + static_cast<int>(random() % spread);
      BackgroundTavrin flush(folders_, {"--flush"});
      EXPECT_TRUE(flush.started());
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (received() < target &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      flush.Kill(SIGKILL);
      if (flush.Wait(30) == 128 + SIGKILL) ++kills;
      if (after_kill) after_kill();
    }
    ProcessResult last = Run({"--flush"});
    EXPECT_EQ(last.status, 0) << last.err;
    return kills;
  }

  // After flushes killed at random points: each of the `count` messages
  // (by Message-ID, with how many copies arrived) reached both its
  // recipients, a second copy arrived only for a kill (at most per_kill a
  // kill: the messages a flush can have on their way), and nothing is left
  // waiting.
  // The messages as the server took them: their texts, and the recipients
  // of each (reached[i] for got[i]). With whole, each copy also went to
  // both its recipients (a kill never split a message).
  void ExpectNothingLost(const std::vector<std::string>& got,
                         const std::vector<Strings>& reached, int kills,
                         int count, int per_kill = 1, bool whole = false) {
    ASSERT_EQ(got.size(), reached.size());
    std::map<std::string, int> copies;
    std::map<std::string, std::set<std::string>> to;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::string id = HeaderValue(got[i], "Message-ID");
      ASSERT_FALSE(id.empty()) << got[i];
      ++copies[id];
      if (whole) {
        EXPECT_EQ(reached[i].size(), 2u) << id;
      }
      to[id].insert(reached[i].begin(), reached[i].end());
    }
    ExpectEachOnce(copies, to, kills, count, per_kill);
  }
  // The same for the messages of the aiosmtpd test server.
  void ExpectNothingLost(const std::vector<ReceivedMessage>& messages,
                         int kills, int count, int per_kill = 1,
                         bool whole = false) {
    std::vector<std::string> got;
    std::vector<Strings> reached;
    for (const ReceivedMessage& m : messages) {
      got.push_back(m.content);
      reached.push_back(m.rcpt_tos);
    }
    ExpectNothingLost(got, reached, kills, count, per_kill, whole);
  }

  void ExpectEachOnce(const std::map<std::string, int>& copies,
                      const std::map<std::string, std::set<std::string>>& to,
                      int kills, int count, int per_kill) {
    ASSERT_EQ(copies.size(), static_cast<std::size_t>(count));
    int duplicates = 0;
    for (const auto& [id, n] : copies) {
      duplicates += n - 1;
      EXPECT_EQ(to.at(id).size(), 2u) << id;
    }
    RecordProperty("kills", kills);
    RecordProperty("duplicates", duplicates);
    std::printf("%d kills, %d duplicate messages\n", kills, duplicates);
    EXPECT_GT(kills, 0);
    EXPECT_LE(duplicates, kills * per_kill);
    EXPECT_TRUE(Waiting().empty());
    EXPECT_EQ(Sent().size(), static_cast<std::size_t>(count));
    EXPECT_TRUE(Envelopes().empty());
  }

  TavrinFolders folders_;
  std::string sent_, failed_, log_;

 private:
  std::string prefix_;
  std::string sender_;
};

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_E2E_QUEUE_FIXTURE_H_
