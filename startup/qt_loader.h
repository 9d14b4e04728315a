// Finding and loading the window library, libtavrin-qt.so, and the reporter
// that shows message boxes through it. No Qt here: the library is opened with
// dlopen on first use, so a run that shows neither the settings window nor a
// message box never maps Qt, X11 or the font libraries.
#ifndef TAVRIN_COMMON_QT_LOADER_H_
#define TAVRIN_COMMON_QT_LOADER_H_

#include <string>
#include <vector>

#include "common/qt_entries.h"
#include "common/report.h"

namespace tavrin {

inline constexpr char kQtLibraryName[] = "libtavrin-qt.so";

// Where the library is looked for, in order, given the program's own file
// (program_path, absolute): next to it (the build folder), then in the
// installation's private library folder (PREFIX/lib/tavrin/window beside
// PREFIX/bin). Never from PATH or the environment, which a caller controls.
std::vector<std::string> QtLibraryCandidates(const std::string& program_path);

// A loaded library, or why there is none.
struct QtLibrary {
  const TavrinQtEntries* entries = nullptr;  // nullptr when not loaded
  std::string problem;  // when not loaded: why, in Japanese, with the path
};

// Opens the library at path and checks its entry table. Never unloads it.
QtLibrary LoadQtLibraryAt(const std::string& path);

// The library of this program: the first candidate of the program's own
// path (/proc/self/exe) that exists. Loaded on the first call; every later
// call gives the same result.
const QtLibrary& LoadQtLibrary();

// False when the environment names no display at all (DISPLAY,
// WAYLAND_DISPLAY and QT_QPA_PLATFORM unset or empty): no box can be shown
// then, so the library is not even loaded.
bool DisplayNamed();

// The reporter of the real program: the message box of the library when a
// display is named and the library loads (the library itself falls back to
// standard error when the display does not answer); standard error
// otherwise. When a display is named but the library cannot be loaded, one
// line saying why precedes the first text written.
class LibraryBoxReporter : public Reporter {
 public:
  void Report(const std::string& text, const std::string& detail) override;
  // The information box of the library, where a display is named and the
  // library loads; otherwise nothing (the text is on standard error).
  void Inform(const std::string& text, const std::string& detail) override;

 private:
  StderrReporter fallback_;
  bool told_why_ = false;
};

}  // namespace tavrin

#endif  // TAVRIN_COMMON_QT_LOADER_H_
