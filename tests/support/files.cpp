/*
 * Makes scratch folders and moves whole files between disk and strings. Both listings sort their
 * names, because the system returns entries in no fixed order and tests compare the lists
 * directly. Nothing is kept between calls.
 */
#include "tests/support/files.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavrin::testing {

std::string MakeTempFolder(const std::string& prefix) {
  std::string base = std::string(TAVRIN_BINARY_DIR) + "/test-tmp";
  std::filesystem::create_directories(base);
  std::string pattern = base + "/" + prefix + "-XXXXXX";
  // mkdtemp writes the chosen name over the six X's, so pattern has to be writable; made points
  // into it and is copied before it goes away.
  char* made = mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

bool WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the last buffered bytes, so a full disk may only show in fail() after this.
  out.close();
  return !out.fail();
}

bool WriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const bool written = WriteFile(path, bytes);
  return ::chmod(path.c_str(), mode) == 0 && written;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    struct stat st {};
    // stat follows links, so a link to a regular file is listed, while a dangling link, "." and
    // ".." are not.
    if (stat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      names.push_back(name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> EntriesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // When the folder cannot be opened, the iterator equals the end and the loop body never runs.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tavrin::testing
