// Server text scrubbed of the credentials the client sent: the exact
// secrets, and words of base64 that are pieces of them.
#include "submit/smtp/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

TEST(SmtpRedactorTest, ScrubsSecretsAndBase64PiecesOfThem) {
  SmtpRedactor redactor;
  redactor.Add("S3cret-pw");
  redactor.Add("AHRhcm8AUzNjcmV0LXB3");  // PLAIN for taro with S3cret-pw
  redactor.Add("");
  struct {
    const char* name;
    std::string text;
    std::string scrubbed;
  } cases[] = {
      {"the AUTH line", "535 bad: AUTH PLAIN AHRhcm8AUzNjcmV0LXB3",
       "535 bad: AUTH PLAIN ***"},
      {"the password", "454 S3cret-pw, no", "454 ***, no"},
      {"a piece of the base64", "535 Rhcm8AUzNjcmV0 cut", "535 *** cut"},
      {"inside a longer word", "x-AHRhcm8AUzNjcmV0LXB3-y", "x-***-y"},
      {"too short a piece to tell", "535 AHRhcm8 ok", "535 AHRhcm8 ok"},
      {"other base64 stays", "334 VXNlcm5hbWU6", "334 VXNlcm5hbWU6"},
      {"plain text stays", "250 2.0.0 OK queued", "250 2.0.0 OK queued"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactor.Scrubbed(c.text), c.scrubbed) << c.name;
  }
  SmtpReply reply;
  reply.code = 535;
  reply.lines = {"bad", "AUTH PLAIN AHRhcm8AUzNjcmV0LXB3"};
  reply.text = "bad AUTH PLAIN AHRhcm8AUzNjcmV0LXB3";
  redactor.Apply(&reply);
  EXPECT_EQ(reply.lines[1], "AUTH PLAIN ***");
  EXPECT_EQ(reply.Quoted(), "535 bad AUTH PLAIN ***");
  redactor.Clear();
  EXPECT_TRUE(redactor.empty());
  EXPECT_EQ(redactor.Scrubbed("S3cret-pw"), "S3cret-pw");
}

}  // namespace
}  // namespace tavrin
