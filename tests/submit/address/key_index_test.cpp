#include "submit/address/key_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {
namespace {

TEST(KeyIndexTest, NormalizesKeys) {
  struct {
    std::string text;
    std::string key;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"\xe3\x80\x80 \xe3\x80\x80", ""},
      {"Taro", "taro"},
      {"  TARO   Yamada ", "taro yamada"},
      {"田中\xe3\x80\x80\xe3\x80\x80一郎\xe3\x80\x80", "田中 一郎"},
      {"ÄB", "Äb"},              // ASCII letters only
      {"\xe3\x80", "\xe3\x80"},  // not a whole U+3000
      {"a\xe3\xe3\x80\x80z", "a\xe3 z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeKey(c.text), c.key) << "[" << c.text << "]";
  }
}

// An arena of keys made of a few pieces (letters in both cases, spaces,
// U+3000, characters of 3 bytes), of every length up to 60 bytes, many of
// them alike for their first 8, 16, 24... bytes or alike but for case and
// spacing, and some stored more than once; then every beginning of every
// key, looked up, gives exactly the entries a scan of all keys gives.
class KeyIndexScanTest : public ::testing::Test {
 protected:
  struct Key {
    std::uint32_t ref;
    std::uint32_t card;
    std::string form;  // in compared form, as the scan sees it
  };

  void SetUp() override {
    const std::string pieces[] = {"a",  "A",  "b",      " ", "\xe3\x80\x80",
                                  "田", "中", "aaaaaaa"};
    std::uint32_t seed = 7;
    auto random = [&seed](std::uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    std::vector<std::string> texts;
    for (int i = 0; i < 400; ++i) {
      std::string text;
      const std::uint32_t length = random(61);
      while (text.size() < length) text += pieces[random(8)];
      texts.push_back(text);
      if (i % 9 == 0) texts.push_back(text);  // the same key again
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto offset = static_cast<std::uint32_t>(arena_.size());
      arena_ += texts[i];
      arena_ += '\0';
      // Every fourth key is the first word of its text, as a full name's
      // words are stored.
      const bool word = i % 4 == 1;
      std::string form = NormalizeKey(texts[i]);
      if (word) form = form.substr(0, form.find(' '));
      const std::uint32_t start =
          word ? offset +
                     static_cast<std::uint32_t>(texts[i].find_first_not_of(' '))
               : offset;
      if (word && (texts[i].find_first_not_of(' ') == std::string::npos ||
                   texts[i].compare(start - offset, 3, "\xe3\x80\x80") == 0)) {
        continue;  // a word starts with neither
      }
      keys_.push_back({start | (word ? kWordKey : 0),
                       static_cast<std::uint32_t>(i % 150), form});
    }
  }

  std::string arena_;
  std::vector<Key> keys_;
};

TEST_F(KeyIndexScanTest, ExactAndPrefixRunsAreTheScansEntries) {
  KeyIndex exact(KeyIndex::Order::kHash);
  KeyIndex prefix(KeyIndex::Order::kText);
  for (const Key& key : keys_) {
    exact.Add(arena_, key.ref, key.card);
    prefix.Add(arena_, key.ref, key.card);
  }
  exact.Finish(arena_);
  prefix.Finish(arena_);
  std::set<std::string> queries;
  for (const Key& key : keys_) {
    for (std::size_t n = 1; n <= key.form.size() + 1; ++n) {
      queries.insert(key.form.substr(0, n));
      queries.insert(key.form.substr(0, n) + "b");
    }
  }
  using Entries = std::multiset<std::pair<std::uint32_t, std::uint32_t>>;
  auto entries = [](const KeyIndex& index, KeyIndex::Run run) {
    Entries out;
    for (std::size_t i = run.begin; i < run.end; ++i) {
      out.insert({index[i].key, index[i].card});
    }
    return out;
  };
  auto cards = [](const Entries& found) {
    std::set<std::uint32_t> distinct;
    for (const auto& entry : found) distinct.insert(entry.second);
    return std::min<int>(static_cast<int>(distinct.size()), 2);
  };
  for (const std::string& query : queries) {
    Entries equal, starting;
    for (const Key& key : keys_) {
      if (key.form.empty()) continue;  // never indexed
      if (key.form == query) equal.insert({key.ref, key.card});
      if (key.form.starts_with(query)) starting.insert({key.ref, key.card});
    }
    KeyIndex::Run run = exact.Exact(arena_, query);
    EXPECT_EQ(entries(exact, run), equal) << "exact [" << query << "]";
    EXPECT_EQ(exact.Cards(run), cards(equal)) << "exact [" << query << "]";
    run = prefix.Prefix(arena_, query);
    EXPECT_EQ(entries(prefix, run), starting) << "prefix [" << query << "]";
    EXPECT_EQ(prefix.Cards(run), cards(starting)) << "prefix [" << query << "]";
  }
}

}  // namespace
}  // namespace tavrin
