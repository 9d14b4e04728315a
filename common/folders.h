// Creating folders the way every part of the program does: missing parents
// too, private to the user.
#ifndef TAVRIN_COMMON_FOLDERS_H_
#define TAVRIN_COMMON_FOLDERS_H_

#include <string>

namespace tavrin {

// Creates path and any missing parents with mode 0700. Returns 0 when path
// is a folder afterwards (made now or already there), else the errno of the
// step that failed (ENOTDIR when something else is in the way).
int MakeFolders(const std::string& path);

}  // namespace tavrin

#endif  // TAVRIN_COMMON_FOLDERS_H_
