#include "common/ini_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/test_smtp_server.h"

namespace tavrin {
namespace {

using testing::MakeTempFolder;
using testing::ReadWholeFile;

std::string Fixture(const std::string& name) {
  return std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/settings/" + name;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A copy of a fixture in a fresh folder, so writes never touch the source.
std::string CopyFixture(const std::string& name, std::string* folder_out) {
  std::string folder = MakeTempFolder("profile");
  std::string path = folder + "/" + name;
  WriteFile(path, ReadWholeFile(Fixture(name)));
  if (folder_out != nullptr) *folder_out = folder;
  return path;
}

std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) names.insert(entry->d_name);
    closedir(dir);
  }
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Replaces the one occurrence of from in text; fails the test if it is not
// there exactly once.
std::string Replaced(std::string text, const std::string& from,
                     const std::string& to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ProfileRead, FindsValuesByTheFileRules) {
  struct {
    const char* file;
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      // The first of two sections that match without regard to case, the
      // first of two keys, spaces around key and value trimmed.
      {"mixed.ini", "Setup", "signature", "/home/u/My Docs/sig.txt"},
      {"mixed.ini", "setup", "SIGNATURE", "/home/u/My Docs/sig.txt"},
      {"mixed.ini", "Setup", "signflag", "1"},
      {"mixed.ini", "Setup", "quoted", "  spaced value  "},
      // Only the first matching section is looked in.
      {"mixed.ini", "Setup", "sendtype", "(default)"},
      // Keys before any section belong to none.
      {"mixed.ini", "Setup", "orphan", "(default)"},
      {"mixed.ini", "Other", "signature", "/other/section"},
      {"mixed.ini", "Other", "sendtype", "(default)"},
      {"mixed.ini", "Tail", "x", "y"},
      {"mixed.ini", "Missing", "x", "(default)"},
      // Comment lines are no keys.
      {"mixed.ini", "Setup", "; a comment inside the section", "(default)"},
      {"crlf_no_final_newline.ini", "Setup", "signature", "C:\\Mail\\sig.txt"},
      {"crlf_no_final_newline.ini", "Setup", "signflag", "0"},
      {"crlf_no_final_newline.ini", "Other", "k", "v"},
      {"lf_no_final_newline.ini", "Other", "k", "v"},
      {"no_such_file.ini", "Setup", "signature", "(default)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " [" + c.section + "] " + c.key);
    EXPECT_EQ(ReadProfileString(Fixture(c.file), c.section, c.key, "(default)"),
              c.expected);
    ProfileFile profile = ProfileFile::Load(Fixture(c.file));
    EXPECT_EQ(profile.GetString(c.section, c.key, "(default)"), c.expected);
  }
}

TEST(ProfileRead, ReadsIntegers) {
  struct {
    const char* value;
    int expected;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"  42  ", 42},
      {"-1", -1},
      {"+7", 7},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"\"3\"", 3},
      {"65536", 65536},
      {"99999999999999999999", INT_MAX},
      {"-99999999999999999999", INT_MIN},
  };
  std::string folder = MakeTempFolder("profile-int");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("value ") + c.value);
    std::string path = folder + "/int.ini";
    WriteFile(path, std::string("[Setup]\nflag=") + c.value + "\n");
    EXPECT_EQ(ReadProfileInt(path, "Setup", "flag", -77), c.expected);
    EXPECT_EQ(ProfileFile::Load(path).GetInt("SETUP", "Flag", -77), c.expected);
    EXPECT_EQ(ReadProfileInt(path, "Setup", "absent", -77), -77);
  }
}

TEST(ProfileRead, UnreadableFileActsAsMissing) {
  std::string folder = MakeTempFolder("profile-unreadable");
  std::string as_folder = folder + "/folder.ini";
  ASSERT_EQ(mkdir(as_folder.c_str(), 0700), 0);
  EXPECT_EQ(ReadProfileString(as_folder, "Setup", "k", "dflt"), "dflt");
  EXPECT_EQ(ReadProfileInt(as_folder, "Setup", "k", 5), 5);

  // A FIFO in the file's place must not hang the reader.
  std::string fifo = folder + "/fifo.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadProfileString(fifo, "Setup", "k", "dflt"), "dflt");

  std::string through_file = folder + "/plain/sendmail.ini";
  WriteFile(folder + "/plain", "[Setup]\nk=v\n");
  EXPECT_EQ(ReadProfileString(through_file, "Setup", "k", "dflt"), "dflt");

  if (geteuid() == 0) GTEST_SKIP() << "root reads files of any mode";
  std::string locked = folder + "/locked.ini";
  WriteFile(locked, "[Setup]\nk=v\n");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  EXPECT_EQ(ReadProfileString(locked, "Setup", "k", "dflt"), "dflt");
}

// After a write the whole file equals the old one with exactly the expected
// change: every other byte (comments, other sections, blank lines, line
// ends, a missing final newline) is kept.
TEST(ProfileWrite, ChangesOnlyTheOneValue) {
  struct {
    const char* file;
    const char* section;
    const char* key;
    const char* value;
    const char* from;  // the text of the old file that changes
    const char* to;    // what it becomes
  } cases[] = {
      // In place, keeping the key's spelling and the blanks around "=".
      {"mixed.ini", "setup", "signature", "/new/sig.txt",
       "  Signature = /home/u/My Docs/sig.txt  \n",
       "  Signature = /new/sig.txt\n"},
      {"mixed.ini", "Setup", "signflag", "0", "SignFlag=1\n", "SignFlag=0\n"},
      // A new key goes after the last key of the first matching section.
      {"mixed.ini", "Setup", "sendtype", "1", "quoted=\"  spaced value  \"\n",
       "quoted=\"  spaced value  \"\nsendtype=1\n"},
      {"mixed.ini", "Tail", "z", "w", "x=y\n", "x=y\nz=w\n"},
      // A new section at the end.
      {"mixed.ini", "New", "k", "v", "[Tail]\nx=y\n",
       "[Tail]\nx=y\n[New]\nk=v\n"},
      // The file's own CR LF line ends; the missing final newline is added
      // only when a line is appended after the last one.
      {"crlf_no_final_newline.ini", "Setup", "signflag", "1", "signflag=0\r\n",
       "signflag=1\r\n"},
      {"crlf_no_final_newline.ini", "Setup", "sendtype", "1", "signflag=0\r\n",
       "signflag=0\r\nsendtype=1\r\n"},
      {"crlf_no_final_newline.ini", "Other", "k", "new", "k=v", "k=new"},
      {"crlf_no_final_newline.ini", "Other", "k2", "w", "k=v",
       "k=v\r\nk2=w\r\n"},
      {"crlf_no_final_newline.ini", "Setup2", "k", "v", "k=v",
       "k=v\r\n[Setup2]\r\nk=v\r\n"},
      {"lf_no_final_newline.ini", "Setup", "signature", "", "[Other]\nk=v",
       "[Other]\nk=v\n[Setup]\nsignature=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " [" + c.section + "] " + c.key);
    std::string path = CopyFixture(c.file, nullptr);
    std::string before = ReadWholeFile(path);
    ASSERT_TRUE(WriteProfileString(path, c.section, c.key, c.value));
    EXPECT_EQ(ReadWholeFile(path), Replaced(before, c.from, c.to));
    EXPECT_EQ(ReadProfileString(path, c.section, c.key, "(default)"), c.value);
  }
}

TEST(ProfileWrite, ValuesReadBackExactly) {
  const char* values[] = {
      "",
      "plain",
      "  leading spaces",
      "trailing spaces  ",
      " ",
      "\tand tabs\t",
      "\"quoted\"",
      "\"",
      "a \"b\" c",
      "x;y#z=w",
      "日本語のパス/署名.txt",
  };
  std::string folder = MakeTempFolder("profile-values");
  std::string path = folder + "/values.ini";
  for (const char* value : values) {
    SCOPED_TRACE(std::string("value [") + value + "]");
    ASSERT_TRUE(WriteProfileString(path, "Setup", "signature", value));
    EXPECT_EQ(ReadProfileString(path, "Setup", "signature", "(default)"),
              value);
    ASSERT_TRUE(WriteProfileString(path, "Setup", "other", value));
    EXPECT_EQ(ProfileFile::Load(path).GetString("Setup", "other", "(default)"),
              value);
  }
  // One section, two keys, however often they were replaced.
  EXPECT_EQ(ReadWholeFile(path),
            "[Setup]\nsignature=日本語のパス/署名.txt\n"
            "other=日本語のパス/署名.txt\n");
}

TEST(ProfileWrite, HugeValueRoundTripsAndKeepsTheRest) {
  std::string folder = MakeTempFolder("profile-huge");
  std::string path = folder + "/huge.ini";
  std::string huge(1 << 20, 'x');
  huge.replace(huge.size() / 2, 3, "日");
  WriteFile(path, "; big\n[Setup]\nsignature=" + huge + "\nsignflag=1\n");
  EXPECT_EQ(ReadProfileString(path, "Setup", "signature", ""), huge);
  ASSERT_TRUE(WriteProfileString(path, "Setup", "signflag", "0"));
  EXPECT_EQ(ReadWholeFile(path),
            "; big\n[Setup]\nsignature=" + huge + "\nsignflag=0\n");
}

TEST(ProfileWrite, CreatesFolderAndPrivateFile) {
  std::string folder = MakeTempFolder("profile-new");
  std::string path = folder + "/a/b/tavrin/sendmail.ini";
  ASSERT_TRUE(WriteProfileString(path, "Setup", "signature", "x"));
  EXPECT_EQ(ReadWholeFile(path), "[Setup]\nsignature=x\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(folder + "/a/b/tavrin"), 0700u);
  EXPECT_EQ(ModeOf(folder + "/a"), 0700u);
}

TEST(ProfileWrite, KeepsPermissionBits) {
  std::string folder = MakeTempFolder("profile-mode");
  std::string path = folder + "/sendmail.ini";
  WriteFile(path, "[Setup]\nsignature=x\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(WriteProfileString(path, "Setup", "signature", "y"));
  EXPECT_EQ(ModeOf(path), 0640u);
}

TEST(ProfileWrite, WritesThroughSymbolicLinks) {
  std::string folder = MakeTempFolder("profile-link");
  ASSERT_EQ(mkdir((folder + "/dotfiles").c_str(), 0700), 0);
  std::string target = folder + "/dotfiles/sendmail.ini";
  WriteFile(target, "[Setup]\nsignature=old\n");
  std::string link = folder + "/sendmail.ini";
  ASSERT_EQ(symlink("dotfiles/sendmail.ini", link.c_str()), 0);

  ASSERT_TRUE(WriteProfileString(link, "Setup", "signature", "new"));
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadWholeFile(target), "[Setup]\nsignature=new\n");
  EXPECT_EQ(Entries(folder + "/dotfiles"),
            (std::set<std::string>{".", "..", "sendmail.ini"}));

  // A link whose target does not exist yet: the target is created.
  std::string dangling = folder + "/dangling.ini";
  ASSERT_EQ(symlink((folder + "/dotfiles/later.ini").c_str(), dangling.c_str()),
            0);
  ASSERT_TRUE(WriteProfileString(dangling, "Setup", "k", "v"));
  EXPECT_EQ(ReadWholeFile(folder + "/dotfiles/later.ini"), "[Setup]\nk=v\n");
}

TEST(ProfileWrite, RefusesWhatNoLineCanHold) {
  struct {
    std::string section;
    std::string key;
    std::string value;
  } errors[] = {
      {"Setup", "signature", "a\nb"},
      {"Setup", "signature", "a\rb"},
      {"Setup", "signature", std::string("a\0b", 3)},
      {"Setup", "signature", "trailing\n"},
      {"Setup", "sig=nature", "x"},
      {"Setup", "", "x"},
      {"Setup", ";signature", "x"},
      {"Se]tup", "signature", "x"},
      {"Setup\n", "signature", "x"},
  };
  std::string folder;
  std::string path = CopyFixture("mixed.ini", &folder);
  const std::string before = ReadWholeFile(path);
  const auto entries = Entries(folder);
  for (const auto& e : errors) {
    SCOPED_TRACE("[" + e.section + "] " + e.key + "=" + e.value);
    EXPECT_FALSE(WriteProfileString(path, e.section, e.key, e.value));
    EXPECT_EQ(ReadWholeFile(path), before);
    EXPECT_EQ(Entries(folder), entries);
  }
}

// A failed write leaves the old file whole and no temporary file behind.
TEST(ProfileWrite, FailureLeavesOldFileWhole) {
  std::string folder = MakeTempFolder("profile-fail");
  const std::string plain = folder + "/plain";
  WriteFile(plain, "not a folder\n");
  // The folder path runs through a regular file: fails even for root.
  EXPECT_FALSE(WriteProfileString(plain + "/tavrin/sendmail.ini", "Setup",
                                  "signature", "x"));
  EXPECT_EQ(ReadWholeFile(plain), "not a folder\n");

  // A folder where the file should be cannot be replaced.
  ASSERT_EQ(mkdir((folder + "/sendmail.ini").c_str(), 0700), 0);
  EXPECT_FALSE(
      WriteProfileString(folder + "/sendmail.ini", "Setup", "signature", "x"));
  EXPECT_EQ(Entries(folder + "/sendmail.ini"),
            (std::set<std::string>{".", ".."}));
  EXPECT_EQ(Entries(folder),
            (std::set<std::string>{".", "..", "plain", "sendmail.ini"}));
}

TEST(ProfileWrite, FailureByPermissionsLeavesOldFileWhole) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  std::string folder;
  std::string path = CopyFixture("mixed.ini", &folder);
  const std::string before = ReadWholeFile(path);
  ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
  EXPECT_FALSE(WriteProfileString(path, "Setup", "signature", "x"));
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  EXPECT_EQ(ReadWholeFile(path), before);
  EXPECT_EQ(Entries(folder), (std::set<std::string>{".", "..", "mixed.ini"}));

  // A file that exists but cannot be read is not replaced by one holding
  // only the new key.
  ASSERT_EQ(chmod(path.c_str(), 0200), 0);
  EXPECT_FALSE(WriteProfileString(path, "Setup", "signature", "x"));
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(ReadWholeFile(path), before);
}

}  // namespace
}  // namespace tavrin
