#pragma once
// Folder creation and lexical path pieces shared by the file operations.
#include <string>

#include "app/result.hpp"

namespace qv {

// Creates the folder and every missing ancestor (mode 0777 before the umask). A folder
// already there is success; a file in the way is "Already exists".
Status make_folders(const std::string& path);
// The lexical parent of an absolute path ("/" for "/x"); trailing separators ignored.
std::string parent_folder(const std::string& path);
// The last component of a path, trailing separators ignored.
std::string last_component(const std::string& path);

}  // namespace qv
