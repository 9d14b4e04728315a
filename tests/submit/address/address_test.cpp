/*
 * Checks IsValidAddrSpec, HasControlCharacter and ParseMailbox against tables of literal inputs.
 * Limits are tested from both sides by matching rows in the accept and refuse tables: a local part
 * of 64 and 65 octets, a label of 63 and 64, an address of 254 and 255. The mailbox tables add the
 * display name, whose rules are looser than the address's: it may hold Japanese text, which the
 * address may not. Rows share no state, so a new one can go anywhere in its table.
 */
#include "submit/address/address.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// A domain of 63-octet labels whose total addr-spec length is exactly n
// with a one-octet local part.
std::string AddressOfLength(std::size_t n) {
  std::string domain;
  // n must be at least 2, since the subtraction is unsigned. For n = 254 the domain is 252 octets:
  // three labels of 63 with their dots make 192, and a last label of 60 fills the rest. With every
  // label within its own limit, only the total can decide the result.
  std::size_t wanted = n - 2;  // "a@"
  while (domain.size() < wanted) {
    if (!domain.empty()) domain += '.';
    std::size_t room = wanted - domain.size();
    domain += Repeat('d', room < 63 ? room : 63);
  }
  return "a@" + domain;
}

TEST(IsValidAddrSpecTest, AcceptsPlainAddresses) {
  const std::string cases[] = {
      "taro@example.jp",
      "a@b",
      "user@localhost",
      "first.last@example.co.jp",
      "a!#$%&'*+-/=?^_`{|}~z@example.com",
      "UPPER@EXAMPLE.COM",
      "x@a-b.c-d",
      "x@123.example",
      "x@[192.0.2.1]",
      "x@[255.255.255.255]",
      "x@[IPv6:2001:db8::1]",
      "x@[ipv6:::1]",
      "x@[IPv6:::ffff:192.0.2.1]",
      Repeat('l', 64) + "@example.com",
      "a@" + Repeat('d', 63) + ".jp",
      AddressOfLength(254),
  };
  for (const std::string& text : cases) {
    EXPECT_TRUE(IsValidAddrSpec(text)) << text;
  }
}

TEST(IsValidAddrSpecTest, RefusesEverythingElse) {
  // A row with a NUL inside gives its length, since construction from a plain literal stops at the
  // first NUL. Cut there, the row with taro@exam before the NUL would be a valid address, and the
  // NUL would go untested.
  const std::string errors[] = {
      "",
      "@",
      "taro",
      "taro@",
      "@example.jp",
      "a@@example.jp",
      "a@b@example.jp",
      Repeat('l', 65) + "@example.com",
      "a@" + Repeat('d', 64) + ".jp",
      AddressOfLength(255),
      ".taro@example.jp",
      "taro.@example.jp",
      "ta..ro@example.jp",
      "taro@.example.jp",
      "taro@example.jp.",
      "taro@example..jp",
      "taro@-example.jp",
      "taro@example-.jp",
      "taro@exa_mple.jp",
      "\"taro\"@example.jp",
      "\"ta ro\"@example.jp",
      "ta(ro)@example.jp",
      "ta,ro@example.jp",
      "x@[192.0.2.256]",
      "x@[192.0.2]",
      "x@[192.0.2.01]",
      "x@[IPv6:2001:db8::g]",
      "x@[IPv6:192.0.2.1]",
      "x@[2001:db8::1]",
      "x@[]",
      "x@[192.0.2.1",
      "x@[tag:content]",
      std::string("x@[192.0.2.1\0]", 14),
      "a@b SIZE=1",
      "a@b> NOTIFY=SUCCESS",
      "<a@b>",
      "a@b>",
      "<a@b",
      "ta ro@example.jp",
      " taro@example.jp",
      "taro@example.jp ",
      "taro@example.jp\r\nRCPT TO:<x@y>",
      "taro@example.jp\n",
      std::string("taro@exam\0ple.jp", 16),
      "taro\t@example.jp",
      "ta\x1bro@example.jp",
      "taro\x7f@example.jp",
      "太郎@example.jp",
      "taro@例え.jp",
      "taro@exam\xc2\x85ple.jp",
  };
  for (const std::string& text : errors) {
    EXPECT_FALSE(IsValidAddrSpec(text)) << text;
  }
}

TEST(HasControlCharacterTest, FindsC0DelAndC1) {
  // The octets 0x80 to 0x9f are controls only as the second octet of a pair that starts with 0xc2.
  // So 0xc3 0x85, the letter Å, passes though it contains 0x85, and 0xc2 0xa0 passes because 0xa0
  // lies just past the range. A lone 0xc2 at the end has no second octet to judge.
  struct {
    std::string text;
    bool expected;
  } cases[] = {
      {"", false},
      {"山田 太郎 <taro@example.jp>", false},
      {"\xc2\xa0non-breaking space", false},
      {"\xc3\x85ngstr\xc3\xb6m", false},
      {"a\rb", true},
      {"a\nb", true},
      {std::string("a\0b", 3), true},
      {"a\tb", true},
      {"a\x1b[31mb", true},
      {"a\x7f", true},
      {"a\xc2\x80", true},
      {"a\xc2\x85z", true},
      {"a\xc2\x9f", true},
      {"a\xc2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasControlCharacter(c.text), c.expected) << c.text;
  }
}

TEST(ParseMailboxTest, ReadsTheMailboxForms) {
  // Spaces and U+3000 are trimmed from the ends of the joined name, not from each part. In the
  // last row the quoted part ends in a space and another separates it from the next word, so two
  // spaces stay between 山田 and 太郎, while the leading ones go.
  struct {
    std::string text;
    std::string display_name;
    std::string addr_spec;
  } cases[] = {
      {"taro@example.jp", "", "taro@example.jp"},
      {"  taro@example.jp  ", "", "taro@example.jp"},
      {"<taro@example.jp>", "", "taro@example.jp"},
      {"Taro Yamada <taro@example.jp>", "Taro Yamada", "taro@example.jp"},
      {"Taro Yamada<taro@example.jp>", "Taro Yamada", "taro@example.jp"},
      {"山田 太郎 <taro@example.jp>", "山田 太郎", "taro@example.jp"},
      {"\xe3\x80\x80山田\xe3\x80\x80太郎\xe3\x80\x80 "
       "<taro@example.jp>\xe3\x80\x80",
       "山田\xe3\x80\x80太郎", "taro@example.jp"},
      {"\"Yamada, Taro\" <taro@example.jp>", "Yamada, Taro", "taro@example.jp"},
      {"\"Taro \\\"T\\\" Yamada\" <taro@example.jp>", "Taro \"T\" Yamada",
       "taro@example.jp"},
      {"\"back\\\\slash\" <taro@example.jp>", "back\\slash", "taro@example.jp"},
      {"\"a <b@c> d\" <taro@example.jp>", "a <b@c> d", "taro@example.jp"},
      {"\"  spaced  \" <taro@example.jp>", "spaced", "taro@example.jp"},
      {"\"\" <taro@example.jp>", "", "taro@example.jp"},
      {"J. R. Smith <jrs@[192.0.2.1]>", "J. R. Smith", "jrs@[192.0.2.1]"},
      // A phrase mixes plain words and quoted strings.
      {"山田 \"太郎\" <n3@example.jp>", "山田 太郎", "n3@example.jp"},
      {"\"山田\" 太郎 <n3@example.jp>", "山田 太郎", "n3@example.jp"},
      {"\"Taro\" Yamada <taro@example.jp>", "Taro Yamada", "taro@example.jp"},
      {"\"山田\"太郎<n3@example.jp>", "山田太郎", "n3@example.jp"},
      {"\"Yamada, Taro\" Jr. <taro@example.jp>", "Yamada, Taro Jr.",
       "taro@example.jp"},
      {"a \"b\" c \"d <e>\" <taro@example.jp>", "a b c d <e>",
       "taro@example.jp"},
      {"\xe3\x80\x80\"  山田 \" 太郎 <n3@example.jp>", "山田  太郎",
       "n3@example.jp"},
  };
  for (const auto& c : cases) {
    std::optional<MailAddress> parsed = ParseMailbox(c.text);
    // ASSERT leaves the test here, because the lines below read through the optional, which must
    // hold a value.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->display_name, c.display_name) << c.text;
    EXPECT_EQ(parsed->addr_spec, c.addr_spec) << c.text;
  }
}

TEST(ParseMailboxTest, RefusesAnythingButOneSafeMailbox) {
  // Controls are refused even inside quotes, where commas and angle brackets are allowed. In the
  // row where a backslash stands before the closing quote, that quote is escaped, so the quoted
  // string never ends and the address counts as part of it.
  const std::string errors[] = {
      "",
      "   ",
      "Taro Yamada",
      "Taro <>",
      "Taro <taro@example.jp",
      "Taro taro@example.jp>",
      "Taro <taro@example.jp> trailing",
      "Taro <taro@example.jp>>",
      "<taro@example.jp> <hanako@example.jp>",
      "Taro <taro@example.jp>, Hanako <hanako@example.jp>",
      "taro@example.jp, hanako@example.jp",
      "taro@example.jp hanako@example.jp",
      "hanako@example.jp <taro@example.jp>",
      "Yamada, Taro <taro@example.jp>",
      "Team: taro@example.jp;",
      "Ta\"ro <taro@example.jp>",
      "\"Taro <taro@example.jp>",
      "山田 \"太郎 <n3@example.jp>",
      "山田 \"太郎\" 次郎, <n3@example.jp>",
      "\"山田\" \\太郎 <n3@example.jp>",
      "\"山田\" 太郎: <n3@example.jp>",
      "\"Taro\\\" <taro@example.jp>",
      "Taro < taro@example.jp >",
      "Taro <taro@example.jp SIZE=1>",
      "Taro <taro@example.jp> NOTIFY=SUCCESS",
      "Taro <<taro@example.jp>>",
      "Taro <\"t r\"@example.jp>",
      "Taro\r\n <taro@example.jp>",
      "Taro <taro@example.jp>\r\nBcc: x@y",
      "Taro\n<taro@example.jp>",
      std::string("Taro\0 <taro@example.jp>", 23),
      "Ta\tro <taro@example.jp>",
      "\x1b[2JTaro <taro@example.jp>",
      "Taro\x7f <taro@example.jp>",
      "Taro\xc2\x85 <taro@example.jp>",
      "\"Taro\r\n\" <taro@example.jp>",
      "山田 <山田@example.jp>",
  };
  for (const std::string& text : errors) {
    EXPECT_FALSE(ParseMailbox(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace tavrin
