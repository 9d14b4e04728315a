#include "common/folders.h"

#include <errno.h>
#include <sys/stat.h>

namespace tavrin {
namespace {

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir, with an existing folder counting as success.
int MakeOneFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return 0;
  const int error = errno;
  if (error == EEXIST) return IsFolder(path) ? 0 : ENOTDIR;
  return error;
}

}  // namespace

int MakeFolders(const std::string& path) {
  if (path.empty()) return ENOENT;
  const int error = MakeOneFolder(path);
  if (error != ENOENT) return error;
  // A parent is missing: make the parents first, then this one.
  std::string::size_type slash = path.find_last_not_of('/');
  if (slash != std::string::npos) slash = path.rfind('/', slash);
  if (slash == std::string::npos || slash == 0) return error;
  if (const int parent = MakeFolders(path.substr(0, slash))) return parent;
  return MakeOneFolder(path);
}

}  // namespace tavrin
