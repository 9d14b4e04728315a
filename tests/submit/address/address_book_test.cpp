#include "submit/address/address_book.h"

#include <gtest/gtest.h>

#include <string>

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
    ASSERT_EQ(book_.contacts().size(), 7u);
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
    EXPECT_TRUE(book.contacts().empty()) << c.path;
    EXPECT_EQ(book.Resolve("old").status, ResolveStatus::kUnknown) << c.path;
  }
}

TEST(AddressBookTest, LoadReplacesTheBook) {
  AddressBook book;
  std::string error;
  ASSERT_TRUE(book.Load(Fixture("v40.vcf"), &error)) << error;
  EXPECT_EQ(book.contacts().size(), 3u);
  ASSERT_TRUE(book.Load(Fixture("v30.vcf"), &error)) << error;
  ASSERT_EQ(book.contacts().size(), 2u);
  EXPECT_EQ(book.Resolve("山田").status, ResolveStatus::kUnknown);
  ResolveResult result = book.Resolve("ichi,ro");
  ASSERT_EQ(result.status, ResolveStatus::kResolved);
  EXPECT_EQ(result.address.addr_spec, "ichiro@example.jp");
}

}  // namespace
}  // namespace tavrin
