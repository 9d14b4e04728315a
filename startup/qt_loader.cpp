/*
 * Finds the window library from the program's own location, opens it, checks its entry table and
 * sends error and information texts to its boxes. LoadQtLibrary gives the first candidate that
 * exists to LoadQtLibraryAt and keeps the outcome, good or bad, for the rest of the process. A
 * failed load travels as a QtLibrary with null entries and a problem text, so callers test entries
 * before using it. LibraryBoxReporter asks DisplayNamed before it loads.
 */
#include "startup/qt_loader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifndef TAVRIN_QT_LIBRARY_RELDIR
#define TAVRIN_QT_LIBRARY_RELDIR "../lib/tavrin/window"
#endif

namespace tavrin {
namespace {

bool Named(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// The link names the running executable however it was started. An error becomes an empty string,
// which QtLibraryCandidates answers with an empty list.
std::string ProgramPath() {
  std::error_code error;
  std::filesystem::path path =
      std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

}  // namespace

std::vector<std::string> QtLibraryCandidates(const std::string& program_path) {
  // A relative path would be resolved against the current directory, so it yields no candidates.
  if (program_path.empty() || program_path[0] != '/') return {};
  const std::filesystem::path folder =
      std::filesystem::path(program_path).parent_path();
  // For /opt/t/bin/tavrin the default gives /opt/t/bin/libtavrin-qt.so, then
  // /opt/t/lib/tavrin/window/libtavrin-qt.so; the ".." is removed from the text alone, without
  // reading the disk.
  return {
      (folder / kQtLibraryName).string(),
      (folder / TAVRIN_QT_LIBRARY_RELDIR / kQtLibraryName)
          .lexically_normal()
          .string(),
  };
}

QtLibrary LoadQtLibraryAt(const std::string& path) {
  QtLibrary library;
  // RTLD_LOCAL: the library's own copies of our code stay its own.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror hands out its message once and then clears it, so it is read once and kept; the path
    // stands in when it gives none.
    const char* why = ::dlerror();
    library.problem =
        "画面のライブラリを読み込めません: " + std::string(why ? why : path);
    return library;
  }
  auto entries_function = reinterpret_cast<TavrinQtEntriesFunction>(
      ::dlsym(handle, TAVRIN_QT_ENTRIES_SYMBOL));
  const TavrinQtEntries* entries =
      entries_function ? entries_function() : nullptr;
  // The null test must come first, and the version and size tests before the function pointers,
  // because a shorter table would be read past its end. A longer table passes.
  if (entries == nullptr || entries->abi_version != TAVRIN_QT_ABI_VERSION ||
      entries->size < sizeof(TavrinQtEntries) ||
      entries->run_settings_window == nullptr ||
      entries->report_error == nullptr || entries->ask_logon == nullptr ||
      entries->report_info == nullptr) {
    // A library of another version: its code is never run.
    library.problem = "画面のライブラリの版がプログラムと合いません: " + path;
    return library;
  }
  library.entries = entries;
  return library;
}

const QtLibrary& LoadQtLibrary() {
  static const QtLibrary library = [] {
    const std::vector<std::string> candidates =
        QtLibraryCandidates(ProgramPath());
    if (candidates.empty()) {
      return QtLibrary{nullptr,
                       "画面のライブラリを探せません: "
                       "プログラムの場所がわかりません"};
    }
    for (const std::string& candidate : candidates) {
      std::error_code error;
      if (std::filesystem::exists(candidate, error)) {
        // The first existing file is final: if it fails to load, the next candidate is not tried.
        return LoadQtLibraryAt(candidate);
      }
    }
    return QtLibrary{nullptr,
                     "画面のライブラリがありません (tavrin-window パッケージを"
                     "入れてください): " +
                         candidates.back()};
  }();
  return library;
}

bool DisplayNamed() {
  return Named("DISPLAY") || Named("WAYLAND_DISPLAY") ||
         Named("QT_QPA_PLATFORM");
}

void LibraryBoxReporter::Report(const std::string& text,
                                const std::string& detail) {
  if (DisplayNamed()) {
    const QtLibrary& library = LoadQtLibrary();
    if (library.entries != nullptr) {
      library.entries->report_error(text.data(), text.size(), detail.data(),
                                    detail.size());
      return;
    }
    if (!told_why_) {
      // LoadQtLibrary's result cannot change during the run, so the reason is written once per
      // reporter.
      told_why_ = true;
      fallback_.Report("メッセージボックスを表示できません: " + library.problem,
                       std::string());
    }
  }
  fallback_.Report(text, detail);
}

void LibraryBoxReporter::Inform(const std::string& text,
                                const std::string& detail) {
  // Written to standard error already; a box only where a display is named
  // and the library can show it.
  if (!DisplayNamed()) return;
  const QtLibrary& library = LoadQtLibrary();
  if (library.entries == nullptr) return;
  library.entries->report_info(text.data(), text.size(), detail.data(),
                               detail.size());
}

}  // namespace tavrin
