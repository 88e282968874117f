/*
 * Splits paths lexically and creates folders recursively. The path helpers only cut at the last
 * '/' after trimming trailing separators. make_folders climbs through parent_folder when mkdir
 * reports a missing parent, then creates the folders on the way back down.
 */
#include "fs/folders.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "app/errors.hpp"

namespace qv {

namespace {
std::string strip_trailing(const std::string& p) {
  std::string t = p;
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  return t;
}

bool is_folder(const std::string& p) {
  struct stat sb{};
  // stat follows links, so a link to a folder counts as a folder.
  return ::stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}
}  // namespace

std::string parent_folder(const std::string& path) {
  std::string t = strip_trailing(path);
  auto slash = t.rfind('/');
  // A name with no slash has "." as its parent; "/x" finds its slash at 0 and gets "/".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return t.substr(0, slash);
}

std::string last_component(const std::string& path) {
  std::string t = strip_trailing(path);
  auto slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

Status make_folders(const std::string& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int e = errno;
  if (e != ENOENT) {
    // EEXIST for a folder (or a link to one) is the common case of "already there".
    if (is_folder(path)) return {};
    return err(io_error_text(e));
  }
  std::string parent = parent_folder(path);
  // Recursion stops at the root or at a relative name with no parent, and the original ENOENT is
  // reported.
  if (parent == path || parent == ".") return err(io_error_text(e));
  if (auto s = make_folders(parent); !s) return s;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  e = errno;
  // Another thread may have made it meanwhile.
  if (is_folder(path)) return {};
  return err(io_error_text(e));
}

}  // namespace qv
