// The domain of the default sender: /etc/mailname, else the fully
// qualified host name, never a bare short host name.
#include "submit/mail_domain.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/files.h"

namespace tavrin {
namespace {

// Each row pairs a mailname file with a host name. A file value wins only when its first line,
// trimmed of blanks and CR, is a usable domain: "vm" has no dot, so the host vm.example.jp is
// taken instead. An empty result means neither source gave one.
TEST(MailDomainTest, MailnameThenTheQualifiedHostNameNeverAShortOne) {
  const std::string folder = testing::MakeTempFolder("mail_domain");
  const struct {
    const char* label;
    const char* mailname;  // nullptr: no such file
    const char* host;
    const char* domain;
  } cases[] = {
      {"mailname", "mail.example.jp\n", "vm", "mail.example.jp"},
      {"mailname with blanks and CR LF", "  mail.example.jp \r\nx\n", "vm",
       "mail.example.jp"},
      {"mailname over a qualified host", "mail.example.jp\n", "vm.example.jp",
       "mail.example.jp"},
      {"no mailname, qualified host", nullptr, "vm.example.jp",
       "vm.example.jp"},
      {"a mailname without a dot", "vm\n", "vm.example.jp", "vm.example.jp"},
      {"an empty mailname", "", "host.example.jp", "host.example.jp"},
      {"localhost's names are no domain", "localhost.localdomain\n",
       "localhost", ""},
      {"a name that is not LDH", "mail example.jp\n", "", ""},
      {"nothing at all", nullptr, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The number rises for a row without a file too, so no row finds a mailname that an earlier
    // row wrote.
    const std::string path = folder + "/mailname" + std::to_string(n++);
    // Null leaves the file missing, while "" creates an empty one; both must fall through to the
    // host.
    if (c.mailname) {
      ASSERT_TRUE(testing::WriteFile(path, c.mailname));
    }
    EXPECT_EQ(MailDomain(path, c.host), c.domain);
  }
}

}  // namespace
}  // namespace tavrin
