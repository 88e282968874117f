#include "fs/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "app/drives.hpp"
#include "app/errors.hpp"

namespace qv {

namespace {

bool is_ascii(const char* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

struct DirCloser {
  DIR* d;
  ~DirCloser() { closedir(d); }
};

}  // namespace

Result<std::string> list_folder_json(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) return err(io_error_text(errno));
  DirCloser closer{d};
  const int dfd = dirfd(d);
  std::string out;
  out.reserve(64 * 1024);
  out.push_back('[');
  bool first = true;
  FsEntry e;
  for (;;) {
    errno = 0;
    dirent* rec = readdir(d);
    if (!rec) break;  // the end, or a read error: either way the listing ends here
    const char* raw = rec->d_name;
    if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
    std::size_t len = std::strlen(raw);
    if (is_ascii(raw, len)) e.name.assign(raw, len);
    else e.name = lossy_utf8(std::string(raw, len));

    struct stat sb{};
    bool have = false;
    bool link = false;
    if (rec->d_type == DT_UNKNOWN) {
      // No type in the record: the entry's own status decides, and serves for a non-link.
      if (fstatat(dfd, raw, &sb, AT_SYMLINK_NOFOLLOW) == 0) {
        link = S_ISLNK(sb.st_mode);
        have = !link;
      }
    } else {
      link = rec->d_type == DT_LNK;
    }
    if (link) {
      // The target's status; a broken link or a loop falls back to the link itself.
      have = fstatat(dfd, raw, &sb, 0) == 0 || fstatat(dfd, raw, &sb, AT_SYMLINK_NOFOLLOW) == 0;
    } else if (!have && rec->d_type != DT_UNKNOWN) {
      have = fstatat(dfd, raw, &sb, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (have) {
      e.is_dir = S_ISDIR(sb.st_mode);
      e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(sb.st_size);
      e.mtime = mtime_ms(sb);
    } else {
      e.is_dir = false;
      e.size = 0;
      e.mtime = 0;
    }
    e.hidden = false;
    e.link = link;
    if (!first) out.push_back(',');
    first = false;
    serialize_entry(e, out);
  }
  out.push_back(']');
  return out;
}

std::string last_component_text(const std::string& path) {
  std::string t = path;
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  if (t == "/") return "";
  auto slash = t.rfind('/');
  return lossy_utf8(slash == std::string::npos ? t : t.substr(slash + 1));
}

Result<std::optional<FsEntry>> stat_path(const std::string& path) {
  struct stat sb{};
  if (::stat(path.c_str(), &sb) != 0 && ::lstat(path.c_str(), &sb) != 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return std::optional<FsEntry>();
    return err(io_error_text(e));
  }
  return std::optional<FsEntry>(entry_from_metadata(last_component_text(path), sb));
}

}  // namespace qv
