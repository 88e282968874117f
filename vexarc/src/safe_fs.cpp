#include "safe_fs.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "vexarc/archive.hpp"

namespace vexarc {

namespace {

std::string sys_text(int err) { return IoError::os(err).text(); }

int mkdir_p(const std::string& path) {
  if (path.empty()) return 0;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    int e = mkdir_p(path.substr(0, slash));
    if (e) return e;
  }
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  return 0;
}

bool exists_at(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || ::fstatat(dir, name.c_str(), &st, 0) == 0;
}

void split_ext(const std::string& name, std::string* stem, std::string* ext) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") {
    *stem = name;
    ext->clear();
  } else {
    *stem = name.substr(0, dot);
    *ext = name.substr(dot);
  }
}

}  // namespace

std::string join_path_components(const std::string& base, const std::vector<std::string>& comps, std::size_t upto) {
  std::string p = base;
  for (std::size_t i = 0; i < comps.size() && i < upto; i++) {
    if (!p.empty() && p.back() != '/') p += '/';
    p += comps[i];
  }
  return p;
}

Outcome<std::vector<std::string>, std::string> sanitize_entry_name(const std::string& name) {
  std::string n = name;
  for (auto& c : n)
    if (c == '\\') c = '/';
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= n.size()) {
    std::size_t j = n.find('/', i);
    if (j == std::string::npos) j = n.size();
    std::string c = n.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") return std::string("path traversal ('..')");
    if (c.find('\0') != std::string::npos) return fmt::format("invalid file name '{}'", c);
    out.push_back(c);
  }
  if (out.empty()) return std::string("empty name");
  return out;
}

std::string numbered_name(const std::string& target) {
  auto slash = target.rfind('/');
  std::string parent = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string stem, ext;
  split_ext(name, &stem, &ext);
  for (int n = 1; n <= 9999; n++) {
    std::string c = fmt::format("{}{} ({}){}", parent, stem, n, ext);
    struct stat st;
    if (::lstat(c.c_str(), &st) != 0 && ::stat(c.c_str(), &st) != 0) return c;
  }
  return target;
}

std::uint32_t process_umask() {
  // The kernel shows the mask in the status file; setting and restoring it instead would
  // race with every thread creating files meanwhile.
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        found = true;
        break;
      }
    std::fclose(f);
    if (found) return mask & 0777;
  }
  mode_t m = ::umask(022);
  ::umask(m);
  return m & 0777;
}

ArcResult<ExtractTarget> ExtractTarget::open(const std::string& dest) {
  ExtractTarget t;
  t.dest_ = dest;
  t.umask_ = process_umask();
  if (int e = mkdir_p(dest); e)
    return ArchiveError{ErrorKind::Failed, fmt::format("Cannot create destination '{}': {}", dest, sys_text(e))};
  int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return ArchiveError{ErrorKind::Failed, fmt::format("Cannot create destination '{}': {}", dest, sys_text(errno))};
  t.fd_ = Fd(fd);
  return t;
}

Outcome<Fd, ExtractTarget::WalkError> ExtractTarget::walk(const std::vector<std::string>& comps, std::size_t count,
                                                          bool create) const {
  Fd cur(::dup(fd_.get()));
  if (!cur) return WalkError{false, sys_text(errno), dest_};
  for (std::size_t i = 0; i < count; i++) {
    const std::string& c = comps[i];
    std::string here = join_path_components(dest_, comps, i + 1);
    struct stat st;
    if (::fstatat(cur.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return WalkError{true, fmt::format("'{}' is a symbolic link", here), here};
    } else if (create) {
      if (::mkdirat(cur.get(), c.c_str(), 0777) != 0 && errno != EEXIST) return WalkError{false, sys_text(errno), here};
    } else {
      return WalkError{false, sys_text(errno), here};
    }
    // O_NOFOLLOW makes a link swapped in after the look above fail instead of being followed.
    int nfd = ::openat(cur.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (nfd < 0) {
      int e = errno;
      if (e == ELOOP) return WalkError{true, fmt::format("'{}' is a symbolic link", here), here};
      return WalkError{false, sys_text(e), here};
    }
    cur = Fd(nfd);
  }
  return cur;
}

Outcome<ExtractTarget::Output, std::string> ExtractTarget::create_file(const std::vector<std::string>& comps,
                                                                      const std::string& stored,
                                                                      OverwriteMode mode, bool foreign) const {
  const char* replace_text = foreign ? "cannot replace the existing file" : "cannot replace existing file";
  auto dir = walk(comps, comps.size() - 1, true);
  if (!dir) {
    if (dir.error().link) return fmt::format("'{}': {}", stored, dir.error().text);
    return fmt::format("'{}': cannot create folder '{}': {}", stored, dir.error().path, dir.error().text);
  }
  Output o;
  o.dir = std::move(*dir);
  o.name = comps.back();
  o.path = join_path_components(dest_, comps);
  struct stat st;
  if (::fstatat(o.dir.get(), o.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fmt::format("'{}': '{}' is a symbolic link", stored, o.path);
    if (mode == OverwriteMode::Replace) {
      if (S_ISDIR(st.st_mode)) return fmt::format("'{}': {}: a folder with that name exists", stored, replace_text);
      // The old file stays until the new one has passed its CRC check: a damaged archive
      // never costs the file it was replacing.
      o.replace = true;
    } else if (mode == OverwriteMode::Skip) {
      return fmt::format("'{}': already exists (skipped)", stored);
    } else {
      std::string s, ext;
      split_ext(o.name, &s, &ext);
      for (int n = 1; n <= 9999; n++) {
        std::string c = fmt::format("{} ({}){}", s, n, ext);
        if (!exists_at(o.dir.get(), c)) {
          o.name = c;
          break;
        }
      }
      o.path = join_path_components(join_path_components(dest_, comps, comps.size() - 1), {o.name});
    }
  }
  if (o.replace) {
    for (int n = 0; n < 1000 && !o.fd; n++) {
      std::string tmp = fmt::format(".{}.vexpart{}", o.name, n);
      int fd = ::openat(o.dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        o.fd = Fd(fd);
        o.tmp = tmp;
      } else if (errno != EEXIST) {
        return fmt::format("'{}': {}: {}", stored, replace_text, sys_text(errno));
      }
    }
    if (!o.fd) return fmt::format("'{}': {}: {}", stored, replace_text, sys_text(EEXIST));
    return o;
  }
  int fd = ::openat(o.dir.get(), o.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fmt::format("Cannot create '{}': {} - skipped", o.path, sys_text(errno));
  o.fd = Fd(fd);
  return o;
}

IoStatus ExtractTarget::commit(Output& o, std::int64_t mtime, std::uint32_t attributes, bool set_mode,
                               bool time_above_zero) const {
  if (time_above_zero ? mtime > 0 : mtime >= 0) {
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = time_t(mtime);
    ts[1].tv_nsec = 0;
    ::futimens(o.fd.get(), ts);
  }
  if (set_mode) ::fchmod(o.fd.get(), mode_t(((attributes & 0377) & ~umask_) | 0400));
  o.fd.reset();
  if (o.replace) {
    if (::renameat(o.dir.get(), o.tmp.c_str(), o.dir.get(), o.name.c_str()) != 0) {
      int e = errno;
      ::unlinkat(o.dir.get(), o.tmp.c_str(), 0);
      return IoError::os(e);
    }
  }
  return {};
}

void ExtractTarget::discard(Output& o) const {
  o.fd.reset();
  if (o.dir) ::unlinkat(o.dir.get(), o.replace ? o.tmp.c_str() : o.name.c_str(), 0);
}

void ExtractTarget::set_folder_time(const std::vector<std::string>& comps, std::int64_t mtime, bool time_above_zero) const {
  if (time_above_zero ? mtime <= 0 : mtime < 0) return;
  auto d = walk(comps, comps.size(), false);
  if (!d) return;
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = time_t(mtime);
  ts[1].tv_nsec = 0;
  ::futimens(d->get(), ts);
}

}  // namespace vexarc
