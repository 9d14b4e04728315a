/*
 * Checks how the settings path is chosen, how signature, signflag and sendtype load from INI text,
 * and what a save leaves on disk. The loading and saving tests pass an explicit path inside a
 * temporary folder, so they do not depend on the environment; the path test sets the variables
 * itself. Expected results are compared as whole files or as all three values, so a stray change
 * elsewhere in the file also fails.
 */
#include "settings/settings_file.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"

namespace tavrin {
namespace {

using testing::MakeTempFolder;
using testing::ReadWholeFile;
using testing::ScopedEnv;
using testing::WriteFile;

// Asks the password database by user id, so the result does not depend on the HOME the test sets.
// A missing entry or home gives an empty string.
std::string PasswdHome() {
  struct passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(SettingsFilePath, FollowsTheBaseDirectoryRules) {
  struct {
    const char* xdg;
    const char* home;
    // A std::string rather than a const char* because the last rows are built at run time from
    // PasswdHome().
    std::string expected;
  } cases[] = {
      {"/x/conf", "/home/u", "/x/conf/tavrin/sendmail.ini"},
      {"/x/my conf", nullptr, "/x/my conf/tavrin/sendmail.ini"},
      {nullptr, "/home/u", "/home/u/.config/tavrin/sendmail.ini"},
      {"", "/home/u", "/home/u/.config/tavrin/sendmail.ini"},
      // A relative XDG_CONFIG_HOME is ignored.
      {"conf", "/home/u", "/home/u/.config/tavrin/sendmail.ini"},
      // No HOME (some cron daemons): the password database's home.
      {nullptr, nullptr, PasswdHome() + "/.config/tavrin/sendmail.ini"},
      {nullptr, "", PasswdHome() + "/.config/tavrin/sendmail.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("XDG_CONFIG_HOME=") + (c.xdg ? c.xdg : "(unset)") +
                 " HOME=" + (c.home ? c.home : "(unset)"));
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(SettingsFilePath(), c.expected);
  }
}

// The tavrin folder does not exist yet, so the save has to create it too. All three values equal
// the defaults and are still written out.
TEST(Settings, FirstRunHasDefaultsAndFirstSaveCreatesTheFile) {
  std::string path = MakeTempFolder("settings-first") + "/tavrin/sendmail.ini";
  StoredSettings loaded = LoadSettings(path);
  EXPECT_EQ(loaded.signature, "");
  EXPECT_EQ(loaded.signflag, 0);
  EXPECT_EQ(loaded.sendtype, 0);

  SaveSettings("", 0, 0, path);
  EXPECT_EQ(ReadWholeFile(path),
            "[Setup]\nsignature=\nsignflag=0\nsendtype=0\n");
}

TEST(Settings, RoundTrip) {
  // size() counts bytes: 8 at the start plus 22 per UTF-8 folder name passes 400 after 18 rounds,
  // at 404, and the file name makes 411.
  std::string long_path = "/home/u/";
  while (long_path.size() < 400) long_path += "署名フォルダー/";
  long_path += "sig.txt";
  struct {
    std::string signature;
    int16_t signflag;
    int16_t sendtype;
  } cases[] = {
      {"/home/u/sig.txt", 1, 1},
      {"/home/u/My Docs/sig file.txt", 1, 0},
      {"  spaces kept as typed  ", 0, 1},
      {"", 1, 1},
      {"NOSIG", 0, 0},
      {long_path, 1, 0},
  };
  // All rows share one file, so each save must also replace what the row before left, such as the
  // empty signature after the one with spaces.
  std::string path = MakeTempFolder("settings-roundtrip") + "/sendmail.ini";
  for (const auto& c : cases) {
    SCOPED_TRACE("signature [" + c.signature + "]");
    EXPECT_TRUE(SaveSettings(c.signature, c.signflag, c.sendtype, path).ok());
    StoredSettings loaded = LoadSettings(path);
    EXPECT_EQ(loaded.signature, c.signature);
    EXPECT_EQ(loaded.signflag, c.signflag);
    EXPECT_EQ(loaded.sendtype, c.sendtype);
  }
}

// Only lower-case nosig loads as an empty signature, while section and key names match in any
// case. In the last row the signflag before any section is ignored, [setup] supplies 0, and the
// sendtype under the second [Setup] is not picked up.
TEST(Settings, StoredValuesLoad) {
  std::string long_value(300, 'a');
  long_value += "署名.txt";
  struct {
    std::string file;
    std::string signature;
    int16_t signflag;
    int16_t sendtype;
  } cases[] = {
      {"[Setup]\nsignature=nosig\n", "", 0, 0},
      {"[Setup]\nsignature=NOSIG\n", "NOSIG", 0, 0},
      {"[Setup]\nsignature=Nosig\n", "Nosig", 0, 0},
      {"[Setup]\nsignature=\n", "", 0, 0},
      {"[Other]\nsignature=/x\n", "", 0, 0},
      // Longer than the 255 bytes the old buffer held: loads whole.
      {"[Setup]\nsignature=" + long_value + "\n", long_value, 0, 0},
      {"[Setup]\nsignflag=2\nsendtype=1\n", "", 2, 1},
      {"[Setup]\nsignflag=-1\nsendtype=abc\n", "", -1, 0},
      // Out of 16-bit range: clamped, so a flag that is on stays on.
      {"[Setup]\nsignflag=65536\nsendtype=-70000\n", "", 32767, -32768},
      {"[Setup]\nsignflag=1x\nsendtype= 1 \n", "", 1, 1},
      {"signflag=1\n[setup]\nSIGNFLAG=0\n[Setup]\nsendtype=1\n", "", 0, 0},
  };
  std::string path = MakeTempFolder("settings-stored") + "/sendmail.ini";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(path, c.file);
    StoredSettings loaded = LoadSettings(path);
    EXPECT_EQ(loaded.signature, c.signature);
    EXPECT_EQ(loaded.signflag, c.signflag);
    EXPECT_EQ(loaded.sendtype, c.sendtype);
  }
}

// The spaces around the equals sign, the CR LF ends and the missing final newline survive. The
// absent sendtype goes in after the last key of [Setup], before the blank line, and the one in
// [Other] keeps its 9.
TEST(Settings, SaveChangesOnlyTheThreeValues) {
  std::string path = MakeTempFolder("settings-keep") + "/sendmail.ini";
  WriteFile(path,
            "; kept\r\n[Setup]\r\nsignature = /old\r\nextra=1\r\n"
            "signflag=abc\r\n\r\n[Other]\r\nsendtype=9");
  SaveSettings("/new sig.txt", 1, 0, path);
  EXPECT_EQ(ReadWholeFile(path),
            "; kept\r\n[Setup]\r\nsignature = /new sig.txt\r\nextra=1\r\n"
            "signflag=1\r\nsendtype=0\r\n\r\n[Other]\r\nsendtype=9");
}

TEST(Settings, UnwritableFileIsIgnored) {
  std::string folder = MakeTempFolder("settings-unwritable");
  WriteFile(folder + "/plain", "x");
  // The folder path runs through a regular file: nothing can be written, and
  // nothing is reported or thrown.
  SaveSettings("/sig", 1, 1, folder + "/plain/sendmail.ini");
  EXPECT_EQ(ReadWholeFile(folder + "/plain"), "x");
  // Loading through the same impossible path gives the default 0, not the 1 passed to the save.
  EXPECT_EQ(LoadSettings(folder + "/plain/sendmail.ini").signflag, 0);
}

}  // namespace
}  // namespace tavrin
