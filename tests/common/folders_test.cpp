/*
 * Runs MakeFolders over a table of paths in one temporary folder and checks the returned errno
 * value and the resulting modes.
 */
#include "common/folders.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/support/files.h"

namespace tavrin {
namespace {

// A failed stat gives 0, which is neither a folder nor mode 0700, so a missing path can't pass.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

TEST(MakeFolders, MakesMissingParentsPrivateAndAcceptsExistingFolders) {
  const std::string base = testing::MakeTempFolder("folders");
  ASSERT_FALSE(base.empty());
  ASSERT_TRUE(testing::WriteFile(base + "/file", "x"));
  struct {
    std::string path;
    int error;
  } cases[] = {
      {base + "/a", 0},
      {base + "/a", 0},  // already there
      {base + "/b/c/d", 0},
      {base + "/e/f/", 0},  // a trailing slash
      {base + "/file", ENOTDIR},
      {base + "/file/g", ENOTDIR},
      {"", ENOENT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeFolders(c.path), c.error) << c.path;
    if (c.error == 0) {
      EXPECT_TRUE(S_ISDIR(ModeOf(c.path))) << c.path;
      EXPECT_EQ(ModeOf(c.path) & 0777, 0700u) << c.path;
    }
  }
  // The loop looks only at the last folder of each path; this checks a parent made on the way to
  // /b/c/d.
  EXPECT_EQ(ModeOf(base + "/b") & 0777, 0700u);
}

}  // namespace
}  // namespace tavrin
