#include "submit/address/address_book.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"

namespace tavrin {
namespace {

std::string Fixture(const std::string& name) {
  return std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/vcard/" + name;
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(book_.Load(Fixture("book.vcf"), &error)) << error;
    ASSERT_EQ(book_.size(), 7u);
  }

  AddressBook book_;
};

TEST_F(ResolveTest, ResolvesNamesAndAddresses) {
  struct {
    std::string name;
    std::string display_name;
    std::string addr_spec;
  } cases[] = {
      // Exact full name, nickname or address.
      {"田中 一郎", "田中 一郎", "ichiro@example.jp"},
      {"  田中   一郎  ", "田中 一郎", "ichiro@example.jp"},
      {"田中\xe3\x80\x80一郎", "田中 一郎", "ichiro@example.jp"},
      {"いっちゃん", "田中 一郎", "ichiro@example.jp"},
      {"kenji tanaka", "Kenji Tanaka", "Kenji.Tanaka@Example.COM"},
      {"KEN", "Kenji Tanaka", "Kenji.Tanaka@Example.COM"},
      {"鈴木 次郎", "鈴木 次郎", "suzuki@example.jp"},
      // An exact match wins over prefix matches elsewhere: "Ken" is a
      // nickname and also a prefix of "Kenji".
      {"Ken", "Kenji Tanaka", "Kenji.Tanaka@Example.COM"},
      // A unique prefix of a name part.
      {"田中", "田中 一郎", "ichiro@example.jp"},
      {"花", "佐藤 花子", "hanako@example.jp"},
      {"tanaka", "Kenji Tanaka", "Kenji.Tanaka@Example.COM"},
      {"mary", "Mary Jones", "mary@example.org"},
      {"鈴", "鈴木 次郎", "suzuki@example.jp"},
      // A valid mailbox resolves to itself, name as written.
      {"taro@example.jp", "", "taro@example.jp"},
      // A bare address the book holds takes the book's full name.
      {"ichiro@example.jp", "田中 一郎", "ichiro@example.jp"},
      {"山田 太郎 <taro@example.jp>", "山田 太郎", "taro@example.jp"},
      {"別名 <ichiro@example.jp>", "別名", "ichiro@example.jp"},
      // A name of plain words and a quoted string is a name, not a lookup.
      {"山田 \"太郎\" <n3@example.jp>", "山田 太郎", "n3@example.jp"},
      {"\"田中\" 一郎 <n3@example.jp>", "田中 一郎", "n3@example.jp"},
  };
  for (const auto& c : cases) {
    ResolveResult result = book_.Resolve(c.name);
    ASSERT_EQ(result.status, ResolveStatus::kResolved) << c.name;
    EXPECT_EQ(result.address.display_name, c.display_name) << c.name;
    EXPECT_EQ(result.address.addr_spec, c.addr_spec) << c.name;
  }
}

TEST_F(ResolveTest, AddressesResolveToThemselves) {
  // An address the book holds in mixed case, written in another case: it
  // is a valid mailbox already, so it keeps the case as written...
  ResolveResult literal = book_.Resolve("kenji.tanaka@example.com");
  ASSERT_EQ(literal.status, ResolveStatus::kResolved);
  EXPECT_EQ(literal.address.addr_spec, "kenji.tanaka@example.com");
  // ...and shows the book's full name, matched without regard to case...
  EXPECT_EQ(literal.address.display_name, "Kenji Tanaka");
  // ...while an address that is not valid on its own (a space inside) is
  // looked up and never resolves to anything.
  EXPECT_EQ(book_.Resolve("kenji.tanaka @example.com").status,
            ResolveStatus::kUnknown);
}

TEST_F(ResolveTest, RefusesAmbiguousUnknownAndInvalidNames) {
  struct {
    std::string name;
    ResolveStatus status;
  } errors[] = {
      {"佐藤", ResolveStatus::kAmbiguous},
      {"次郎", ResolveStatus::kAmbiguous},
      {"MJ", ResolveStatus::kAmbiguous},
      {"jones", ResolveStatus::kAmbiguous},
      {"Ma", ResolveStatus::kAmbiguous},
      {"高橋", ResolveStatus::kUnknown},
      {"田中 二郎", ResolveStatus::kUnknown},
      {"一郎 田中", ResolveStatus::kUnknown},
      {"", ResolveStatus::kUnknown},
      {"   ", ResolveStatus::kUnknown},
      {"\xe3\x80\x80", ResolveStatus::kUnknown},
      {"taro@example.jp SIZE=1", ResolveStatus::kUnknown},
      {"<taro@example.jp> NOTIFY=SUCCESS", ResolveStatus::kUnknown},
      {"田中 一郎\r", ResolveStatus::kInvalid},
      {"田中\r\n一郎", ResolveStatus::kInvalid},
      {"田中\n", ResolveStatus::kInvalid},
      {std::string("田中\0", 7), ResolveStatus::kInvalid},
      {"\x1b田中", ResolveStatus::kInvalid},
      {"田中\t一郎", ResolveStatus::kInvalid},
      {"田中\xc2\x85", ResolveStatus::kInvalid},
      {"taro@example.jp\r\nBcc: x@example.jp", ResolveStatus::kInvalid},
      {std::string("taro@example.jp\0", 16), ResolveStatus::kInvalid},
  };
  for (const auto& c : errors) {
    EXPECT_EQ(book_.Resolve(c.name).status, c.status) << c.name;
  }
}

TEST(AddressBookTest, LoadReportsUnreadableFiles) {
  struct {
    std::string path;
    std::string reason;
  } errors[] = {
      {Fixture("missing.vcf"), "No such file or directory"},
      {Fixture(""), "Is a directory"},
  };
  for (const auto& c : errors) {
    AddressBook book;
    book.LoadText("BEGIN:VCARD\nEMAIL:old@x.jp\nEND:VCARD\n");
    std::string error;
    EXPECT_FALSE(book.Load(c.path, &error)) << c.path;
    EXPECT_EQ(error, "アドレス帳 " + c.path + " を読めません: " + c.reason)
        << c.path;
    EXPECT_EQ(book.size(), 0u) << c.path;
    EXPECT_EQ(book.Resolve("old").status, ResolveStatus::kUnknown) << c.path;
  }
}

TEST(AddressBookTest, LoadReplacesTheBook) {
  AddressBook book;
  std::string error;
  ASSERT_TRUE(book.Load(Fixture("v40.vcf"), &error)) << error;
  EXPECT_EQ(book.size(), 3u);
  ASSERT_TRUE(book.Load(Fixture("v30.vcf"), &error)) << error;
  ASSERT_EQ(book.size(), 2u);
  EXPECT_EQ(book.Resolve("山田").status, ResolveStatus::kUnknown);
  ResolveResult result = book.Resolve("ichi,ro");
  ASSERT_EQ(result.status, ResolveStatus::kResolved);
  EXPECT_EQ(result.address.addr_spec, "ichiro@example.jp");
}

// A card with several addresses: each of them, written bare, shows the
// card's name; a name resolves to the preferred one.
TEST(AddressBookTest, EveryAddressOfACardKnowsItsName) {
  AddressBook book;
  book.LoadText(
      "BEGIN:VCARD\nVERSION:3.0\nFN:田中 一郎\nN:田中;一郎;;;\n"
      "EMAIL;TYPE=work:ichiro@work.example\nEMAIL;TYPE=home:tanaka@home."
      "example\n"
      "EMAIL;TYPE=other;PREF=1:ichiro@pref.example\n"
      "EMAIL:shared@example.jp\nEND:VCARD\n"
      "BEGIN:VCARD\nVERSION:3.0\nFN:佐藤 花子\nEMAIL:hanako@example.jp\n"
      "EMAIL:shared@example.jp\nEND:VCARD\n");
  struct {
    std::string name;
    std::string display_name;
    std::string addr_spec;
  } cases[] = {
      {"ichiro@pref.example", "田中 一郎", "ichiro@pref.example"},
      {"ichiro@work.example", "田中 一郎", "ichiro@work.example"},
      {"tanaka@home.example", "田中 一郎", "tanaka@home.example"},
      {"TANAKA@Home.Example", "田中 一郎", "TANAKA@Home.Example"},
      {"hanako@example.jp", "佐藤 花子", "hanako@example.jp"},
      // Two cards hold it: no name is guessed.
      {"shared@example.jp", "", "shared@example.jp"},
      {"\xe3\x80\x80tanaka@home.example ", "田中 一郎", "tanaka@home.example"},
      {"田中", "田中 一郎", "ichiro@pref.example"},
      {"田中 一郎", "田中 一郎", "ichiro@pref.example"},
  };
  for (const auto& c : cases) {
    ResolveResult result = book.Resolve(c.name);
    ASSERT_EQ(result.status, ResolveStatus::kResolved) << c.name;
    EXPECT_EQ(result.address.display_name, c.display_name) << c.name;
    EXPECT_EQ(result.address.addr_spec, c.addr_spec) << c.name;
  }
}

// The rule the index must give, written as a scan over every card.
ResolveResult ResolveByScan(const std::vector<Contact>& contacts,
                            const std::string& name) {
  auto normalize = [](std::string text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (text.compare(i, 3, "\xe3\x80\x80") == 0) {
        c = ' ';
        i += 2;
      }
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
      out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  ResolveResult result;
  if (std::optional<MailAddress> literal = ParseMailbox(name)) {
    result.status = ResolveStatus::kResolved;
    result.address = *literal;
    const Contact* holder = nullptr;
    int holders = 0;
    for (const Contact& c : contacts) {
      for (const std::string& email : c.emails) {
        if (normalize(email) == normalize(literal->addr_spec)) {
          holder = &c;
          ++holders;
          break;
        }
      }
    }
    if (literal->display_name.empty() && holders == 1) {
      result.address.display_name = holder->full_name;
    }
    return result;
  }
  const std::string key = normalize(name);
  if (key.empty()) return result;
  std::vector<std::pair<const Contact*, std::string>> found;
  for (const Contact& c : contacts) {
    std::string address;
    bool match = normalize(c.full_name) == key;
    for (const std::string& nickname : c.nicknames) {
      match = match || normalize(nickname) == key;
    }
    for (const std::string& email : c.emails) {
      if (!match && normalize(email) == key) {
        match = true;
        address = email;
      }
    }
    if (match) found.push_back({&c, address.empty() ? c.email : address});
  }
  if (found.empty()) {
    for (const Contact& c : contacts) {
      bool match = false;
      for (const std::string& part : c.name_parts) {
        match = match || normalize(part).starts_with(key);
      }
      if (match) found.push_back({&c, c.email});
    }
  }
  if (found.size() > 1) result.status = ResolveStatus::kAmbiguous;
  if (found.size() == 1) {
    result.status = ResolveStatus::kResolved;
    result.address = {found[0].first->full_name, found[0].second};
  }
  return result;
}

// Many cards whose names share words and beginnings: every name, nickname,
// address and beginning of a name part resolves through the index as the
// scan over all cards says.
TEST(AddressBookTest, IndexAgreesWithAScanOfEveryCard) {
  const std::string family[] = {"田中", "田村", "佐藤", "Sato", "Satoh", "Ito"};
  const std::string given[] = {"一郎", "一男", "花子", "Hana", "Hanako"};
  std::string text;
  for (int i = 0; i < 90; ++i) {
    const std::string& f = family[i % 6];
    const std::string& g = given[(i / 6) % 5];
    text += "BEGIN:VCARD\nVERSION:3.0\n";
    if (i % 7 != 3)
      text += "FN:" + f + (i % 2 ? " " : "\xe3\x80\x80") + g + "\n";
    text += "N:" + f + ";" + g + ";;;\n";
    if (i % 4 == 0) text += "NICKNAME:n" + std::to_string(i % 12) + ",Nick\n";
    text += "EMAIL:u" + std::to_string(i) + "@example.jp\n";
    if (i % 3 == 0)
      text += "EMAIL:Home" + std::to_string(i % 30) + "@Example.JP\n";
    text += "END:VCARD\n";
  }
  AddressBook book;
  book.LoadText(text);
  ASSERT_EQ(book.size(), 90u);
  const std::vector<Contact> contacts = book.Contacts();
  std::vector<std::string> names = {"", " ", "nobody", "zz", "n", "Nick", "S"};
  for (const Contact& c : contacts) {
    names.push_back(c.full_name);
    names.push_back(" " + c.full_name + " ");
    for (const std::string& nickname : c.nicknames) names.push_back(nickname);
    for (const std::string& email : c.emails) {
      names.push_back(email);
      names.push_back("Someone <" + email + ">");
      names.push_back(email + " x");
    }
    for (const std::string& part : c.name_parts) {
      for (std::size_t n = 1; n <= part.size(); ++n) {
        names.push_back(part.substr(0, n));
      }
    }
  }
  for (const std::string& name : names) {
    ResolveResult expected = ResolveByScan(contacts, name);
    ResolveResult got = book.Resolve(name);
    ASSERT_EQ(got.status, expected.status) << "[" << name << "]";
    EXPECT_EQ(got.address.display_name, expected.address.display_name) << name;
    EXPECT_EQ(got.address.addr_spec, expected.address.addr_spec) << name;
  }
}

// Keys of every length around the 8 bytes of a key that an index entry
// holds (and around 16 to 48 bytes, where the sort reads on), sharing long
// beginnings, in ASCII and in Japanese (characters of 3 bytes across those
// edges), and alike but for letter case or U+3000: every name, address and
// beginning of a name part resolves through the index as the scan says.
TEST(AddressBookTest, LongAndAlikeKeysAgreeWithAScan) {
  std::vector<std::string> words;
  for (std::size_t length : {1, 6, 7, 8, 9, 15, 16, 17, 24, 25, 40, 41, 48}) {
    for (const std::string end : {"b", "c", "B", ""}) {
      words.push_back(std::string(length, 'a') + end);
      std::string kanji;
      while (kanji.size() < length) kanji += kanji.size() % 2 ? "中" : "田";
      words.push_back(kanji + end);
    }
  }
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const std::string& v = words[(i * 7 + 3) % words.size()];
    text += "BEGIN:VCARD\nVERSION:3.0\n";
    if (i % 5 != 2)
      text += "FN:" + w + (i % 2 ? " " : "\xe3\x80\x80") + v + "\n";
    if (i % 3 == 0) text += "N:" + v + ";" + w + " " + v + ";;;\n";
    if (i % 4 == 1) text += "NICKNAME:" + v + "," + w + "\n";
    text += "EMAIL:u" + std::to_string(i) + "@example.jp\n";
    text += "END:VCARD\n";
  }
  AddressBook book;
  book.LoadText(text);
  const std::vector<Contact> contacts = book.Contacts();
  ASSERT_EQ(contacts.size(), words.size());
  std::vector<std::string> names;
  for (const Contact& c : contacts) {
    names.push_back(c.full_name);
    for (const std::string& nickname : c.nicknames) names.push_back(nickname);
    for (const std::string& part : c.name_parts) {
      for (std::size_t n = 1; n <= part.size() + 1; ++n) {
        names.push_back(part.substr(0, n));
        names.push_back(UpperAscii(part.substr(0, n)) + "\xe3\x80\x80");
      }
    }
  }
  for (const std::string& name : names) {
    ResolveResult expected = ResolveByScan(contacts, name);
    ResolveResult got = book.Resolve(name);
    ASSERT_EQ(got.status, expected.status) << "[" << name << "]";
    EXPECT_EQ(got.address.display_name, expected.address.display_name) << name;
    EXPECT_EQ(got.address.addr_spec, expected.address.addr_spec) << name;
  }
}

}  // namespace
}  // namespace tavrin
