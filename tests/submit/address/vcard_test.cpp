/*
 * Feeds vCard text to ParseVCards and compares the contacts with expected ones, first from fixture
 * files in three vCard versions and then from short inline cards. Both tables go through
 * ExpectContacts, which wants the same number of contacts in the same order. Two more tests cover
 * cards that must give no contact, and large or malformed input where only the number of contacts
 * is bounded. A card gives a contact only if END closes it and it holds a valid address; a name is
 * not required.
 */
#include "submit/address/vcard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tavrin {
namespace {

using ::testing::ElementsAreArray;

std::string ReadFixture(const std::string& name) {
  // Binary mode keeps the octets as stored, because line ends are part of what is tested. A file
  // that cannot be opened reads as empty text and then shows up as a wrong contact count.
  std::ifstream in(
      std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/vcard/" + name,
      std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The values compared for one contact. name_parts holds the N components first and then the words
// of FN, so N:A;B with FN:First gives A, B, First; a word found in both is listed twice.
struct ExpectedContact {
  std::string full_name;
  std::string email;
  std::vector<std::string> name_parts;
  std::vector<std::string> nicknames;
};

void ExpectContacts(const std::string& label, const std::vector<Contact>& got,
                    const std::vector<ExpectedContact>& expected) {
  // A mismatch must stop here, because the loop indexes both lists with the same i. ASSERT leaves
  // only this function, so the caller goes on with its next case.
  ASSERT_EQ(got.size(), expected.size()) << label;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].full_name, expected[i].full_name) << label << " #" << i;
    EXPECT_EQ(got[i].email, expected[i].email) << label << " #" << i;
    // Order and length count too, so an empty expected list passes only if the parser found no
    // parts.
    EXPECT_THAT(got[i].name_parts, ElementsAreArray(expected[i].name_parts))
        << label << " #" << i;
    EXPECT_THAT(got[i].nicknames, ElementsAreArray(expected[i].nicknames))
        << label << " #" << i;
  }
}

TEST(VCardTest, ReadsTheFixtureFiles) {
  struct {
    std::string file;
    std::vector<ExpectedContact> contacts;
  } cases[] = {
      // CR LF with a BOM; FN folded inside a multi-byte character; 3.0
      // TYPE=...,PREF; escaped comma in NICKNAME; a group; a folded
      // address; a card with no EMAIL and one with only invalid ones.
      {"v30.vcf",
       {{"田中 一郎",
         "ichiro@example.jp",
         {"田中", "一郎", "田中", "一郎"},
         {"いっちゃん", "Ichi,ro"}},
        {"Smith, John Jr.",
         "john@example.com",
         {"Smith", "John", "Q", "R", "Dr.", "Smith,", "John", "Jr."},
         {}}}},
      // LF, lower-case names, a tab fold, PREF=1 after another address,
      // no PREF (the first wins), lowest PREF among valid ones, a quoted
      // parameter value holding a comma.
      {"v40.vcf",
       {{"山田 太郎", "taro@example.jp", {"山田", "太郎", "山田", "太郎"}, {}},
        {"Alice Example", "alice@example.com", {"Alice", "Example"}, {"Ally"}},
        {"佐藤 花子", "hanako@example.jp", {"佐藤", "花子"}, {}}}},
      // 2.1: bare parameter types and a quoted-printable N with a soft
      // line break; no FN, so the N parts make the full name.
      {"v21.vcf", {{"鈴木 次郎", "suzuki@example.jp", {"鈴木", "次郎"}, {}}}},
  };
  for (const auto& c : cases) {
    ExpectContacts(c.file, ParseVCards(ReadFixture(c.file)), c.contacts);
  }
}

TEST(VCardTest, ReadsPropertiesAndValues) {
  // Several rows fix which of many values wins. The lowest valid PREF is taken and a tie goes to
  // the earlier line, so PREF=5, 1, 1 picks the second address, while PREF=0 and PREF=x count as
  // no preference. Empty nicknames are dropped: p\,q,r\\, gives "p,q" and "r\", and nothing for
  // the piece after the last comma.
  struct {
    std::string label;
    std::string text;
    std::vector<ExpectedContact> contacts;
  } cases[] = {
      {"TYPE=pref wins in 3.0",
       "BEGIN:VCARD\nEMAIL:a@x.jp\nEMAIL;TYPE=pref:b@x.jp\nEND:VCARD\n",
       {{"", "b@x.jp", {}, {}}}},
      {"PREF=1 wins in 4.0",
       "BEGIN:VCARD\nEMAIL;PREF=5:a@x.jp\nEMAIL;PREF=1:b@x.jp\n"
       "EMAIL;PREF=1:c@x.jp\nEND:VCARD\n",
       {{"", "b@x.jp", {}, {}}}},
      {"an invalid PREF value counts as none",
       "BEGIN:VCARD\nEMAIL:a@x.jp\nEMAIL;PREF=0:b@x.jp\nEMAIL;PREF=x:c@x.jp\n"
       "END:VCARD\n",
       {{"", "a@x.jp", {}, {}}}},
      {"escapes in FN, N and NICKNAME",
       "BEGIN:VCARD\nFN:a\\\\b\\;c\\,d\nN:x\\;y;z\nNICKNAME:p\\,q,r\\\\,\n"
       "EMAIL:a@x.jp\nEND:VCARD\n",
       {{"a\\b;c,d", "a@x.jp", {"x;y", "z", "a\\b;c,d"}, {"p,q", "r\\"}}}},
      {"an escaped newline in a name becomes a space",
       "BEGIN:VCARD\nFN:one\\ntwo\\Nthree\nEMAIL:a@x.jp\nEND:VCARD\n",
       {{"one two three", "a@x.jp", {"one", "two", "three"}, {}}}},
      {"U+3000 splits FN words",
       "BEGIN:VCARD\nFN:田中\xe3\x80\x80一郎\nEMAIL:a@x.jp\nEND:VCARD\n",
       {{"田中\xe3\x80\x80一郎", "a@x.jp", {"田中", "一郎"}, {}}}},
      {"a colon inside a quoted parameter",
       "BEGIN:VCARD\nEMAIL;X-LABEL=\"a:b;c\":a@x.jp\nEND:VCARD\n",
       {{"", "a@x.jp", {}, {}}}},
      {"the first FN and the first N count",
       "BEGIN:VCARD\nFN:First\nFN:Second\nN:A;B\nN:C;D\nEMAIL:a@x.jp\n"
       "END:VCARD\n",
       {{"First", "a@x.jp", {"A", "B", "First"}, {}}}},
      {"properties outside a card and lines without a colon are ignored",
       "EMAIL:stray@x.jp\nBEGIN:VCARD\ngarbage line\nEMAIL:a@x.jp\n"
       "END:VCARD\nFN:stray\n",
       {{"", "a@x.jp", {}, {}}}},
      {"an embedded card is not mixed into its parent",
       "BEGIN:VCARD\nFN:Parent\nAGENT:\nBEGIN:VCARD\nFN:Agent\n"
       "EMAIL;PREF=1:agent@x.jp\nEND:VCARD\nEMAIL:parent@x.jp\nEND:VCARD\n",
       {{"Parent", "parent@x.jp", {"Parent"}, {}}}},
      {"an address with spaces around it",
       "BEGIN:VCARD\nEMAIL: a@x.jp \nEND:VCARD\n",
       {{"", "a@x.jp", {}, {}}}},
      {"no final line end",
       "BEGIN:VCARD\r\nEMAIL:a@x.jp\r\nEND:VCARD",
       {{"", "a@x.jp", {}, {}}}},
  };
  for (const auto& c : cases) {
    ExpectContacts(c.label, ParseVCards(c.text), c.contacts);
  }
}

TEST(VCardTest, SkipsCardsThatGiveNoContact) {
  // The address must be bare: spaces around it are cut, but angle brackets or a trailing SIZE=1
  // make it invalid. An unclosed quote takes in the colon before the address, so that line has no
  // value.
  const std::string errors[] = {
      "",
      "\xef\xbb\xbf",
      "BEGIN:VCARD\nFN:No Mail\nEND:VCARD\n",
      "BEGIN:VCARD\nEMAIL:not an address\nEND:VCARD\n",
      "BEGIN:VCARD\nEMAIL:<a@x.jp>\nEND:VCARD\n",
      "BEGIN:VCARD\nEMAIL:a@x.jp SIZE=1\nEND:VCARD\n",
      "BEGIN:VCARD\nEMAIL:a@x.jp\n",  // cut off before END
      "EMAIL:a@x.jp\nEND:VCARD\n",
      "BEGIN:VCARD\nEMAIL;X=\"unclosed:a@x.jp\nEND:VCARD\n",
  };
  for (const std::string& text : errors) {
    EXPECT_TRUE(ParseVCards(text).empty()) << text;
  }
}

TEST(VCardTest, SurvivesHostileInput) {
  // Long runs of one special character make slow rescanning or deep recursion show as a hang or a
  // crash. In the quoted-printable card both long lines end in =, a soft line break, so the EMAIL
  // line may be read as more of N.
  const std::string inputs[] = {
      std::string(200000, '\n'),
      std::string(200000, ' '),
      std::string(200000, '"'),
      std::string(200000, '\\'),
      std::string(200000, '='),
      "BEGIN:VCARD\nN;ENCODING=QUOTED-PRINTABLE:" + std::string(100000, '=') +
          "\n" + std::string(100000, '=') + "\nEMAIL:a@x.jp\nEND:VCARD",
      "BEGIN:VCARD\n" + std::string(100000, ';') + ":\nEND:VCARD\n",
      "BEGIN:VCARD\n" + std::string("\0\xff\xfe:\x80\n", 6) + "END:VCARD\n",
  };
  for (const std::string& text : inputs) {
    std::vector<Contact> contacts = ParseVCards(text);
    // No input opens more than one card, so one contact is the upper bound and none is acceptable
    // too. The message is cut to 40 octets because the inputs run to 200,000.
    EXPECT_LE(contacts.size(), 1u) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace tavrin
