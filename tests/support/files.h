// Files and folders of the tests: fresh temporary folders under the build
// tree, whole files written and read back, folder listings.
#ifndef TAVRIN_TESTS_SUPPORT_FILES_H_
#define TAVRIN_TESTS_SUPPORT_FILES_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::testing {

// A fresh folder under the build tree's temporary area; removed by nobody
// (the build folder is thrown away whole). Empty when it cannot be made.
std::string MakeTempFolder(const std::string& prefix);

// Replaces the file at path with bytes. Returns false when it could not be
// written whole.
bool WriteFile(const std::string& path, std::string_view bytes);
// The same, then gives the file mode (an executable fixture program: 0755).
bool WriteFile(const std::string& path, std::string_view bytes, mode_t mode);

// Reads a whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// The names of the regular files in folder, sorted; empty when it cannot be
// read.
std::vector<std::string> FilesIn(const std::string& folder);

// The names of everything in folder (files, folders, links, anything left
// behind), sorted; empty when it cannot be read.
std::vector<std::string> EntriesIn(const std::string& folder);

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_FILES_H_
