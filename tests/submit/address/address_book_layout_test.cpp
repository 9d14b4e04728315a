// The book's own storage (one buffer of text, entries that point into it,
// keys compared as they are read): every card comes back as the reader
// read it, and keys that differ only in case or spacing, keys longer than
// an entry holds of them, and keys at the edges of a card resolve by the
// rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "submit/address/address_book.h"
#include "submit/address/vcard.h"
#include "tests/support/files.h"

namespace tavrin {
namespace {

// The body must end with a newline, or END:VCARD would run on into its last property.
std::string Card(const std::string& body) {
  return "BEGIN:VCARD\nVERSION:3.0\n" + body + "END:VCARD\n";
}

// The separator goes between pieces and not after the last: Repeat("x", 3, ",") gives "x,x,x".
// Zero times gives an empty string.
std::string Repeat(const std::string& piece, int times,
                   const std::string& sep = "") {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i > 0 ? sep : "") + piece;
  return out;
}

// got and want card by card, each field on its own, so that a failure
// names the row, the card and the field.
void ExpectSameCards(const std::string& label, const std::vector<Contact>& got,
                     const std::vector<Contact>& want) {
  // The sizes must agree before want is indexed by got's positions. A failed ASSERT leaves this
  // helper but not the test that called it, which carries on.
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].full_name, want[i].full_name) << label << " #" << i;
    EXPECT_EQ(got[i].name_parts, want[i].name_parts) << label << " #" << i;
    EXPECT_EQ(got[i].nicknames, want[i].nicknames) << label << " #" << i;
    EXPECT_EQ(got[i].email, want[i].email) << label << " #" << i;
    EXPECT_EQ(got[i].emails, want[i].emails) << label << " #" << i;
  }
}

// Cards of many shapes, one after another, as a large book holds them.
std::string MixedBook(int cards) {
  // The divisors 5, 3, 7 and 4 have no common factors, so every combination of present and absent
  // fields turns up within 420 cards. Card 4, for instance, has neither FN nor N and holds just
  // its address.
  std::string text;
  for (int i = 0; i < cards; ++i) {
    const std::string n = std::to_string(i);
    std::string body;
    // Family names repeat every 37 cards while given names are numbered by card, so a family name
    // alone matches many cards and a full name just one.
    if (i % 5 != 4) body += "FN:姓" + std::to_string(i % 37) + " 名" + n + "\n";
    if (i % 3 == 0)
      body += "N:姓" + std::to_string(i % 37) + ";名" + n + ";;;\n";
    // Both nicknames fold to the same key on the same card, so the lookup must count that card
    // once: "n8" resolves although card 8 holds it twice.
    if (i % 7 == 1) body += "NICKNAME:n" + n + ",N" + n + "\n";
    body += "EMAIL:u" + n + "@example.jp\n";
    if (i % 4 == 2) body += "EMAIL;PREF=1:Home" + n + "@Example.NET\n";
    text += Card(body);
  }
  return text;
}

// The expected cards come from ParseVCards rather than being written out, so the test compares
// what the book rebuilds from its storage with what the parser gives for the same text.
TEST(AddressBookLayoutTest, HoldsEachCardAsTheReaderReadsIt) {
  // Counting starts at w0, so w254 is the 255th word and w255 the 256th, one on each side of the
  // limit, and w299 is the last.
  std::string words300;  // w0 w1 ... w299
  for (int i = 0; i < 300; ++i) {
    words300 += (i > 0 ? " w" : "w") + std::to_string(i);
  }
  // Some sizes pass the range of small integers: 70000 bytes is more than 16 bits can count
  // (65535), and 300 words or addresses more than 8 bits can (255). A length or index cut short
  // would show up as a changed field.
  struct {
    std::string label;
    // A hex escape takes in every hex digit that follows it, so a literal is split after \x01
    // where the next character is f. Joining the pieces would change the character.
    std::string text;
  } cases[] = {
      {"no cards", ""},
      {"a long full name",
       Card("FN:" + Repeat("長い名前", 2000) + "\nEMAIL:a@x.jp\n")},
      {"a long name with a long N",
       Card("FN:" + Repeat("x", 70000) + "\nN:" + Repeat("y", 70000) + ";" +
            Repeat("x", 70000) + "\nEMAIL:a@x.jp\n")},
      // N parts that are words of FN are kept as references to them, up to
      // the 255th word.
      {"N parts that are FN's words",
       Card("FN:田中　一郎 Jr.\nN:田中;一郎;;;Jr.\nEMAIL:a@x.jp\n")},
      {"N parts that differ from FN's words in case",
       Card("FN:Taro Yamada\nN:YAMADA;taro\nEMAIL:a@x.jp\n")},
      {"a name of 300 words, N naming words 1, 255, 256 and 300",
       Card("FN:" + words300 + "\nN:w0;w254;w255;w299\nEMAIL:a@x.jp\n")},
      {"300 addresses, the preferred last",
       Card("FN:Many\n" + Repeat("EMAIL:a@x.jp\n", 299) +
            "EMAIL;PREF=1:last@x.jp\n")},
      {"300 addresses, the preferred in the middle",
       Card("FN:Many\n" + Repeat("EMAIL:m@x.jp\n", 150) +
            "EMAIL;TYPE=pref:mid@x.jp\n" + Repeat("EMAIL:n@x.jp\n", 149))},
      {"empty fields", Card("FN:\nN:;;;;\nNICKNAME:,, ,\nEMAIL:a@x.jp\n") +
                           Card("FN:   \nN:;Given;;;\nEMAIL:b@x.jp\n") +
                           Card("N:Family;;;;\nNICKNAME:\nEMAIL:c@x.jp\n") +
                           Card("EMAIL:d@x.jp\n")},
      {"only U+3000 in the names",
       Card("FN:\xe3\x80\x80\nN:\xe3\x80\x80;\xe3\x80\x80\xe3\x80\x80\n"
            "NICKNAME:\xe3\x80\x80\nEMAIL:a@x.jp\n")},
      {"no FN: the N parts joined",
       Card("N:Van der Berg;Anna,Maria;;Dr.;\nEMAIL:a@x.jp\n")},
      {"controls and escapes", Card("FN:a\\nb\\,c\\;d\\\\e\x01"
                                    "f\xc2\x85g\n"
                                    "NICKNAME:p\\,q,r\nEMAIL:a@x.jp\n")},
      {"many cards of many shapes", MixedBook(2000)},
  };
  for (const auto& c : cases) {
    AddressBook book;
    book.LoadText(c.text);
    const std::vector<Contact> want = ParseVCards(c.text);
    ExpectSameCards(c.label, book.Contacts(), want);
    // Fifty covers all the cards of the handwritten rows, which hold four at most, and limits the
    // lookups in the row of 2000.
    for (std::size_t i = 0; i < want.size() && i < 50; ++i) {
      // Each card's address leads back to it.
      ResolveResult result = book.Resolve(want[i].email);
      EXPECT_EQ(result.status, ResolveStatus::kResolved) << c.label << i;
    }
  }
}

// Load reads the file, lets its bytes go and indexes what it kept: the
// same book as LoadText of the same bytes.
TEST(AddressBookLayoutTest, LoadGivesTheBookLoadTextGives) {
  const std::string folder = testing::MakeTempFolder("address_book_layout");
  // With an empty folder name the path below would become /book.vcf, outside any temporary folder.
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/book.vcf";
  const std::string text = MixedBook(5000);
  ASSERT_TRUE(testing::WriteFile(path, text));
  AddressBook from_file;
  std::string error;
  ASSERT_TRUE(from_file.Load(path, &error)) << error;
  AddressBook from_text;
  from_text.LoadText(text);
  ExpectSameCards(path, from_file.Contacts(), from_text.Contacts());
  // These take different ways through the lookup: a full name (姓3 名3), beginnings shared by many
  // cards (姓3, 名1, 名4), nicknames in either case (N1, n8) and bare addresses. 名4999 is found
  // nowhere: 4999 % 5 is 4 and 4999 % 3 is 1, so that card has neither FN nor N.
  const std::string names[] = {"姓3 名3",       "姓3", "名4999",
                               "名1",           "N1",  "home2@example.net",
                               "u4@example.jp", "名4", "n8"};
  // The address is compared whatever the status, so an unknown or ambiguous name must also leave
  // the same address in both results.
  for (const std::string& name : names) {
    ResolveResult a = from_file.Resolve(name);
    ResolveResult b = from_text.Resolve(name);
    EXPECT_EQ(a.status, b.status) << name;
    EXPECT_EQ(a.address.display_name, b.address.display_name) << name;
    EXPECT_EQ(a.address.addr_spec, b.address.addr_spec) << name;
  }
}

// A whole name, nickname or address is tried first, and beginnings of name parts count only if
// none matches. Matches are counted by card: one card naming a part 20 times resolves, while
// thirty cards alike even in their address are ambiguous.
TEST(AddressBookLayoutTest, ResolvesKeysAtTheEdges) {
  // The keys built on this agree for 41 bytes and first differ at the 42nd, so the order and the
  // match must come from the full text and not from the bytes an entry holds.
  const std::string long_a = Repeat("a", 41);
  struct {
    std::string label;
    // Parts differ by origin. An N part keeps its inner space, so "van d" begins "Van der" there,
    // while FN gives its words one by one, and neither "Van" nor "der" begins with "van d".
    std::string book;
    // Beginnings are compared by bytes, not characters. The lone \xe7 is the first byte of 田, so
    // that key begins both cards' names and is ambiguous.
    std::string name;
    ResolveStatus status;
    std::string display_name;  // when kResolved
    std::string addr_spec;
  } cases[] = {
      {"names that differ only in case",
       Card("FN:Taro Yamada\nEMAIL:a@x.jp\n") +
           Card("FN:taro yamada\nEMAIL:b@x.jp\n"),
       "TARO YAMADA", ResolveStatus::kAmbiguous, "", ""},
      {"names that differ only in U+3000 and spaces",
       Card("FN:田中\xe3\x80\x80一郎\nEMAIL:a@x.jp\n") +
           Card("FN:田中  一郎\nEMAIL:b@x.jp\n"),
       " 田中 一郎", ResolveStatus::kAmbiguous, "", ""},
      {"a name and a nickname of one card alike",
       Card("FN:Ab Cd\nNICKNAME:AB\xe3\x80\x80 CD\nEMAIL:a@x.jp\n"), "ab cd",
       ResolveStatus::kResolved, "Ab Cd", "a@x.jp"},
      {"a name of one card, a nickname of another",
       Card("FN:Yamada Taro\nEMAIL:a@x.jp\n") +
           Card("FN:Other\nNICKNAME:YAMADA TARO\nEMAIL:b@x.jp\n"),
       "yamada taro", ResolveStatus::kAmbiguous, "", ""},
      {"one address in two cards, in two cases",
       Card("FN:A\nEMAIL:Taro@X.jp\n") + Card("FN:B\nEMAIL:taro@x.JP\n"),
       "taro@x.jp", ResolveStatus::kResolved, "", "taro@x.jp"},
      {"one address twice in one card, in two cases",
       Card("FN:A\nEMAIL:Taro@X.jp\nEMAIL:taro@x.JP\n"), "TARO@x.jp",
       ResolveStatus::kResolved, "A", "TARO@x.jp"},
      {"a word does not run into the next field",
       Card("FN:Tan\nEMAIL:tanp@x.jp\n"), "tanp", ResolveStatus::kUnknown, "",
       ""},
      {"a name does not run into the next card",
       Card("FN:Tan\nEMAIL:a@x.jp\n") + Card("FN:Sato\nEMAIL:b@x.jp\n"),
       "tan s", ResolveStatus::kUnknown, "", ""},
      {"the last part of the last card",
       Card("FN:A\nEMAIL:a@x.jp\n") + Card("FN:B\nN:b;Zuletzt\nEMAIL:z@x.jp\n"),
       "zUL", ResolveStatus::kResolved, "B", "z@x.jp"},
      {"an N part with a space inside, written with U+3000",
       Card("FN:Anna\nN:Van der;Anna\nEMAIL:a@x.jp\n") +
           Card("FN:Vanessa\nEMAIL:b@x.jp\n"),
       "van\xe3\x80\x80"
       "d",
       ResolveStatus::kResolved, "Anna", "a@x.jp"},
      {"FN's words are parts, not the name across them",
       Card("FN:Van der\nEMAIL:a@x.jp\n") + Card("FN:Vanessa\nEMAIL:b@x.jp\n"),
       "van d", ResolveStatus::kUnknown, "", ""},
      {"a one-byte name", Card("FN:a\nEMAIL:a@x.jp\n"), "A",
       ResolveStatus::kResolved, "a", "a@x.jp"},
      {"beginnings alike past every length an entry holds",
       Card("FN:" + long_a + "bz\nEMAIL:b@x.jp\n") +
           Card("FN:" + long_a + "cz\nEMAIL:c@x.jp\n"),
       long_a + "C", ResolveStatus::kResolved, long_a + "cz", "c@x.jp"},
      {"a beginning of 41 bytes shared by two",
       Card("FN:" + long_a + "b\nEMAIL:b@x.jp\n") +
           Card("FN:" + long_a + "c\nEMAIL:c@x.jp\n"),
       long_a, ResolveStatus::kAmbiguous, "", ""},
      {"8 bytes, then one character of 3 across the edge",
       Card("FN:田中田中田子\nEMAIL:a@x.jp\n") +
           Card("FN:田中田中中子\nEMAIL:b@x.jp\n"),
       "田中田中田", ResolveStatus::kResolved, "田中田中田子", "a@x.jp"},
      {"a beginning cut inside a character",
       Card("FN:田中田中田\nEMAIL:a@x.jp\n") +
           Card("FN:田中田中中\nEMAIL:b@x.jp\n"),
       "田中\xe7", ResolveStatus::kAmbiguous, "", ""},
      {"one card naming a part 20 times",
       Card("FN:Card One\nN:" + Repeat("x", 20, ",") + "\nEMAIL:a@x.jp\n") +
           Card("FN:y\nEMAIL:b@x.jp\n"),
       "X", ResolveStatus::kResolved, "Card One", "a@x.jp"},
      {"two cards naming a part 20 times",
       Card("FN:x1\nN:" + Repeat("xy", 20, ",") + "\nEMAIL:a@x.jp\n") +
           Card("FN:x2\nN:" + Repeat("XY", 20, ",") + "\nEMAIL:b@x.jp\n"),
       "xy", ResolveStatus::kAmbiguous, "", ""},
      {"thirty cards of one name",
       Repeat(Card("FN:Same Name\nEMAIL:s@x.jp\n"), 30), "same name",
       ResolveStatus::kAmbiguous, "", ""},
  };
  for (const auto& c : cases) {
    AddressBook book;
    book.LoadText(c.book);
    ResolveResult result = book.Resolve(c.name);
    // Stops at the first wrong status, since the address checks below mean nothing without the
    // right one.
    ASSERT_EQ(result.status, c.status) << c.label;
    if (c.status != ResolveStatus::kResolved) continue;
    EXPECT_EQ(result.address.display_name, c.display_name) << c.label;
    EXPECT_EQ(result.address.addr_spec, c.addr_spec) << c.label;
  }
}

}  // namespace
}  // namespace tavrin
