// Finding and loading the window library from a process that links no Qt:
// where it is looked for, what a missing, broken or foreign library gives,
// and the real library's entries used with no display.
#include "startup/qt_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tavrin {
namespace {

// No display for any test here: the library must fall back, not show.
class QtLoaderTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      ::unsetenv(name);
    }
  }
};

bool QtMapped() {
  void* handle = ::dlopen("libQt6Core.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

TEST_F(QtLoaderTest, CandidatesFollowTheProgramsOwnPath) {
  const std::string installed = TAVRIN_QT_LIBRARY_RELDIR;
  ASSERT_EQ(installed, "../lib/tavrin/window");
  struct {
    const char* program;
    std::vector<std::string> expected;
  } cases[] = {
      {"/usr/bin/tavrin",
       {"/usr/bin/libtavrin-qt.so", "/usr/lib/tavrin/window/libtavrin-qt.so"}},
      {"/home/u/.local/bin/tavrin",
       {"/home/u/.local/bin/libtavrin-qt.so",
        "/home/u/.local/lib/tavrin/window/libtavrin-qt.so"}},
      {"/work/build/tavrin",
       {"/work/build/libtavrin-qt.so",
        "/work/lib/tavrin/window/libtavrin-qt.so"}},
      // Without an absolute path of its own the program looks nowhere.
      {"tavrin", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QtLibraryCandidates(c.program), c.expected) << c.program;
  }
}

TEST_F(QtLoaderTest, MissingBrokenAndForeignLibrariesSayWhy) {
  char folder[] = "/tmp/tavrin_qt_loader_XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string missing = std::string(folder) + "/libtavrin-qt.so";
  const std::string broken = std::string(folder) + "/broken.so";
  std::ofstream(broken) << "not a shared object\n";
  // libc is a shared object without the entry table.
  Dl_info libc{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::dlopen), &libc), 0);
  const std::string foreign = libc.dli_fname;

  struct {
    std::string path;
    std::string prefix;
  } cases[] = {
      {missing, "画面のライブラリを読み込めません: " + missing},
      {broken, "画面のライブラリを読み込めません: " + broken},
      {foreign, "画面のライブラリの版がプログラムと合いません: " + foreign},
  };
  for (const auto& c : cases) {
    QtLibrary library = LoadQtLibraryAt(c.path);
    EXPECT_EQ(library.entries, nullptr) << c.path;
    EXPECT_EQ(library.problem.substr(0, c.prefix.size()), c.prefix) << c.path;
  }
  ::unlink(broken.c_str());
  ::rmdir(folder);
}

// Without a display named, the reporter never even loads the library.
TEST_F(QtLoaderTest, ReporterWithoutDisplayLeavesQtUnloaded) {
  LibraryBoxReporter reporter;
  testing::internal::CaptureStderr();
  reporter.Report("メールファイルが開けません。", "");
  reporter.Report("送信できません。", "421 try later");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Tavrin: メールファイルが開けません。\n"
            "Tavrin: 送信できません。\n  421 try later\n");
  EXPECT_FALSE(QtMapped());
}

TEST_F(QtLoaderTest, RealLibraryWithoutDisplayWritesToStandardError) {
  EXPECT_FALSE(QtMapped());
  QtLibrary library = LoadQtLibraryAt(TAVRIN_QT_LIBRARY);
  ASSERT_NE(library.entries, nullptr) << library.problem;
  EXPECT_EQ(library.entries->abi_version, uint32_t{TAVRIN_QT_ABI_VERSION});
  EXPECT_TRUE(QtMapped());

  // The box's text crosses with its length: a NUL in it survives to be shown
  // as "?" like every other control character.
  const std::string text = std::string("a\0b", 3) + "のアドレスが不明です。";
  const std::string detail = "550 no such user";
  testing::internal::CaptureStderr();
  library.entries->report_error(text.data(), text.size(), detail.data(),
                                detail.size());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Tavrin: a?bのアドレスが不明です。\n  550 no such user\n");

  struct Stored {
    bool called = false;
  } stored;
  auto store = [](void* context, const char*, size_t, int16_t, int16_t) {
    static_cast<Stored*>(context)->called = true;
  };
  testing::internal::CaptureStderr();
  const int status = library.entries->run_settings_window(
      "/x/sig.txt", 10, 1, 0, "Tavrin for Outbox", 17,
      "/nonexistent/sendmail.ini", store, [](void*, int) { return 99; },
      &stored);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Tavrin: 設定画面を表示できません: "
            "ディスプレイに接続できません。\n");
  EXPECT_EQ(status, TAVRIN_QT_WINDOW_NO_DISPLAY);
  EXPECT_FALSE(stored.called);
}

}  // namespace
}  // namespace tavrin
