/*
 * Table-driven tests pin down the grammar that turns a mail file name and its options into a
 * SendRequest. SplitFields cuts one text at slashes, and ParseCommandLine and ParseArguments are
 * checked for what they read from such a text or from shell words. Accepted rows start from
 * Stored(), run the parser and compare the returned field count and the four request fields;
 * rejected rows check for -1 alone.
 */
#include "startup/command_line.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tavrin {
namespace {

// The stored values a request starts from, so that a row can show which
// fields the command line overrode.
SendRequest Stored() {
  SendRequest request;
  request.SignFile = "stored-sig.txt";
  // A signature flag of 1 and a SendEach of 0 make "/s" and "/e" show as changes. "/a" would only
  // set 0 to 0, so its rows put "/e" first: 0, then 1, then 0 again.
  request.SignFlag = 1;
  request.SendEach = 0;
  return request;
}

// The brackets keep empty paths and stray blanks visible when a rejected row fails.
std::string Describe(const SendRequest& r) {
  return "MailFile[" + r.MailFile + "] SignFile[" + r.SignFile + "] SignFlag " +
         std::to_string(r.SignFlag) + " SendEach " + std::to_string(r.SendEach);
}

struct Expected {
  int16_t result;
  const char* mail_file;
  const char* sign_file;
  int16_t sign_flag;
  int16_t send_each;
};

// A mismatch is reported at these lines, not at the caller's, so callers need a SCOPED_TRACE that
// names the row.
void ExpectRequest(const SendRequest& r, const Expected& e) {
  EXPECT_EQ(r.MailFile, e.mail_file);
  EXPECT_EQ(r.SignFile, e.sign_file);
  EXPECT_EQ(r.SignFlag, e.sign_flag);
  EXPECT_EQ(r.SendEach, e.send_each);
}

TEST(SplitFields, CutsAtSlashes) {
  struct {
    const char* text;
    // The last field allowed takes the rest of the text uncut: "a/b/c/d/e" gives "a", "/b" and
    // "/c/d/e" with a limit of 3, but stays whole with 1.
    int16_t max_fields;
    // The number of slots written, or -1 for an empty text. A text of blanks still counts as one
    // field, an empty one.
    int16_t result;
    std::vector<std::string> fields;  // all four slots afterwards
  } cases[] = {
      {"", 3, -1, {"k0", "k1", "k2", "k3"}},
      {"a.txt", 3, 1, {"a.txt", "k1", "k2", "k3"}},
      {"  a b  ", 3, 1, {"a b", "k1", "k2", "k3"}},
      {"a/b/c/d/e", 3, 3, {"a", "/b", "/c/d/e", "k3"}},
      {"a/b/c/d/e", 1, 1, {"a/b/c/d/e", "k1", "k2", "k3"}},
      {"a/b", 4, 2, {"a", "/b", "k2", "k3"}},
      {"a /", 3, 1, {"a", "k1", "k2", "k3"}},
      {"a //e", 3, 3, {"a", "/", "/e", "k3"}},
      {"/e", 3, 2, {"", "/e", "k2", "k3"}},
      {"/", 3, 1, {"", "k1", "k2", "k3"}},
      {"   ", 3, 1, {"", "k1", "k2", "k3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text [") + c.text + "] max " +
                 std::to_string(c.max_fields));
    // Marker values show that slots past the returned count are left untouched.
    std::string slots[4] = {"k0", "k1", "k2", "k3"};
    EXPECT_EQ(SplitFields(c.text, c.max_fields, slots), c.result);
    EXPECT_EQ(std::vector<std::string>(slots, slots + 4), c.fields);
  }
}

TEST(ParseCommandLine, AcceptsSendRequests) {
  struct {
    const char* text;
    // An option is known by its first letter in either case, so "/each" acts as "/e". "/s="
    // empties the path but keeps the flag at 1, while "/s" clears both. In "a.txt /e /a /s" the
    // third field is "/a /s", read as "/a", so the stored signature stays.
    Expected expected;
  } cases[] = {
      {"a.txt", {1, "a.txt", "stored-sig.txt", 1, 0}},
      {"  C:\\My Mail\\a.txt  ",
       {1, "C:\\My Mail\\a.txt", "stored-sig.txt", 1, 0}},
      {"C:\\My Mail\\a.txt /s=C:\\My Docs\\sig.txt /e",
       {3, "C:\\My Mail\\a.txt", "C:\\My Docs\\sig.txt", 1, 1}},
      {"a.txt/s=sig.txt/e", {3, "a.txt", "sig.txt", 1, 1}},
      {"a.txt /s=", {2, "a.txt", "", 1, 0}},
      {"a.txt /S", {2, "a.txt", "", 0, 0}},
      {"a.txt /sig", {2, "a.txt", "", 0, 0}},
      {"a.txt /", {1, "a.txt", "stored-sig.txt", 1, 0}},
      {"a.txt /E", {2, "a.txt", "stored-sig.txt", 1, 1}},
      {"a.txt /each", {2, "a.txt", "stored-sig.txt", 1, 1}},
      {"a.txt /e /A", {3, "a.txt", "stored-sig.txt", 1, 0}},
      {"a.txt /e /s=x /a", {3, "a.txt", "x /a", 1, 1}},
      {"a.txt /e /a /s", {3, "a.txt", "stored-sig.txt", 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text [") + c.text + "]");
    SendRequest request = Stored();
    EXPECT_EQ(ParseCommandLine(c.text, request), c.expected.result);
    ExpectRequest(request, c.expected);
  }
}

TEST(ParseCommandLine, RejectsOtherTexts) {
  // A mail file must come first, and one unknown option rejects the whole text even after a valid
  // one, as in "a.txt /e /x".
  const char* errors[] = {
      "",         "   ",         "/e",       "/",         "a.txt //e",
      "a.txt /x", "a.txt /e /x", "a.txt /q", "a.txt /-e",
  };
  for (const char* text : errors) {
    SCOPED_TRACE(std::string("text [") + text + "]");
    SendRequest request = Stored();
    EXPECT_EQ(ParseCommandLine(text, request), -1);
  }
}

TEST(ParseArguments, AcceptsShellWords) {
  struct {
    // Slashes inside a word do not cut it, so absolute paths stay whole. Options may begin with
    // "-" or "/".
    std::vector<std::string> words;
    Expected expected;
  } cases[] = {
      {{"/home/u/My Mail/a.txt"},
       {1, "/home/u/My Mail/a.txt", "stored-sig.txt", 1, 0}},
      {{"  a.txt  "}, {1, "a.txt", "stored-sig.txt", 1, 0}},
      {{"./-name"}, {1, "./-name", "stored-sig.txt", 1, 0}},
      {{"a.txt", "-e"}, {2, "a.txt", "stored-sig.txt", 1, 1}},
      {{"a.txt", "/E"}, {2, "a.txt", "stored-sig.txt", 1, 1}},
      {{"a.txt", "-s=sig.txt"}, {2, "a.txt", "sig.txt", 1, 0}},
      {{"a.txt", "-s=/home/u/My Docs/sig.txt"},
       {2, "a.txt", "/home/u/My Docs/sig.txt", 1, 0}},
      {{"a.txt", "-S"}, {2, "a.txt", "", 0, 0}},
      {{"a.txt", "/s="}, {2, "a.txt", "", 1, 0}},
      {{"a.txt", "-e", "-a"}, {3, "a.txt", "stored-sig.txt", 1, 0}},
      // The third and later words make one field, as the text grammar's
      // last field runs to the end of the text.
      {{"a.txt", "-e", "-s=x", "-a"}, {3, "a.txt", "x -a", 1, 1}},
      {{"a.txt", "-e", "-a", "-s"}, {3, "a.txt", "stored-sig.txt", 1, 0}},
      {{"a.txt", "-s=sig.txt", "-e"}, {3, "a.txt", "sig.txt", 1, 1}},
      // A last word of "/" alone adds no field, as a last "/" with nothing
      // after it in the text grammar.
      {{"a.txt", "/"}, {1, "a.txt", "stored-sig.txt", 1, 0}},
      {{"a.txt", " / "}, {1, "a.txt", "stored-sig.txt", 1, 0}},
      {{"a.txt", "-e", "/"}, {2, "a.txt", "stored-sig.txt", 1, 1}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& w : c.words) label += "[" + w + "]";
    SCOPED_TRACE("words " + label);
    SendRequest request = Stored();
    EXPECT_EQ(ParseArguments(c.words, request), c.expected.result);
    ExpectRequest(request, c.expected);
  }
}

TEST(ParseArguments, RejectsOtherWords) {
  // A first word that begins with "-" is refused, which is why a file of such a name is written
  // "./-name" above. "--" does not end the options, and a lone "/" is dropped only as the last
  // word.
  std::vector<std::string> errors[] = {
      {},
      {""},
      {"   "},
      {"-e"},
      {"-e", "a.txt"},
      {"--"},
      {"--", "a.txt"},
      {"a.txt", "--"},
      {"a.txt", "-q"},
      {"a.txt", "/q"},
      {"a.txt", "-"},
      {"a.txt", ""},
      {"a.txt", "e"},
      {"a.txt", "-e", "-x"},
      {"a.txt", "-e", "sig.txt"},
      {"a.txt", "/", "-e"},
      {"a.txt", "//"},
  };
  for (const auto& words : errors) {
    std::string label;
    for (const auto& w : words) label += "[" + w + "]";
    SCOPED_TRACE("words " + label);
    SendRequest request = Stored();
    EXPECT_EQ(ParseArguments(words, request), -1) << Describe(request);
  }
}

}  // namespace
}  // namespace tavrin
