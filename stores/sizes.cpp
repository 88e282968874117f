#include "stores/sizes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/drives.hpp"
#include "app/errors.hpp"
#include "stores/path_text.hpp"
#include "stores/store.hpp"

namespace qv {

namespace {

constexpr const char* kLookup = "SELECT size, files, dirs, mtime, at FROM sizes WHERE path = ?1";
constexpr const char* kStore =
    "INSERT OR REPLACE INTO sizes(path, size, files, dirs, mtime, at) VALUES(?1, ?2, ?3, ?4, ?5, ?6)";

struct SizeRow {
  FolderSize size;
  std::int64_t mtime = 0;
  std::uint64_t at = 0;
};

// The current row of a lookup, read strictly: any unreadable column makes it no row.
std::optional<SizeRow> read_row(Stmt& q) {
  auto more = q.step();
  if (!more || !*more) return std::nullopt;
  auto size = q.column_u64(0), files = q.column_u64(1), dirs = q.column_u64(2), at = q.column_u64(4);
  auto mtime = q.column_i64(3);
  if (!size || !files || !dirs || !at || !mtime) return std::nullopt;
  return SizeRow{{*size, *files, *dirs}, *mtime, *at};
}

bool row_is_valid(const SizeRow& row, std::int64_t now, std::int64_t mtime_now) {
  if (now >= 0) {
    auto n = static_cast<std::uint64_t>(now);
    std::uint64_t age = row.at > n ? 0 : n - row.at;
    if (age >= static_cast<std::uint64_t>(kSizeRowLifetime)) return false;
  }
  return mtime_now == row.mtime;
}

std::optional<SizeRow> cached_row(const std::string& key) {
  auto r = with_store<std::optional<SizeRow>>(sizes_db(), [&](sqlite3* db) -> Result<std::optional<SizeRow>> {
    QV_TRY(q, Stmt::prepare(db, kLookup));
    if (auto s = q.bind_text(1, key); !s) return Err{s.error()};
    return read_row(q);
  });
  return r ? *r : std::nullopt;
}

// Failures are dropped: a measurement that cannot be stored is still answered.
void store_row(const std::string& key, const FolderSize& m, std::int64_t mtime) {
  (void)with_store<void>(sizes_db(), [&](sqlite3* db) -> Status {
    std::int64_t now = store_clock_seconds();
    QV_TRY(q, Stmt::prepare(db, kStore));
    if (m.size > INT64_MAX || m.files > INT64_MAX || m.dirs > INT64_MAX) return err("out of range");
    const std::int64_t values[] = {static_cast<std::int64_t>(m.size), static_cast<std::int64_t>(m.files),
                                   static_cast<std::int64_t>(m.dirs), mtime, now < 0 ? 0 : now};
    if (auto s = q.bind_text(1, key); !s) return s;
    for (int i = 0; i < 5; ++i)
      if (auto s = q.bind_i64(i + 2, values[i]); !s) return s;
    return q.run();
  });
}

}  // namespace

std::int64_t folder_mtime_ms(const std::string& path) {
  struct stat sb{};
  if (::stat(path.c_str(), &sb) != 0) return 0;
  if (sb.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1000 + sb.st_mtim.tv_nsec / 1000000;
}

FolderSize measure_folder(const std::string& root, const OpFlag& cancel, bool* cancelled) {
  FolderSize total;
  *cancelled = false;
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    if (cancel.get()) {
      *cancelled = true;
      break;
    }
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      continue;
    }
    // Lengths come from the entry's own status, read relative to the open folder.
    while (dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      unsigned char type = e->d_type;
      struct stat sb{};
      bool have_stat = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, n, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        type = S_ISDIR(sb.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR) {
        ++total.dirs;
        std::string child = dir;
        if (child.empty() || child.back() != '/') child += '/';
        child += n;
        stack.push_back(std::move(child));
        continue;
      }
      ++total.files;
      if (!have_stat && ::fstatat(fd, n, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
      total.size += static_cast<std::uint64_t>(sb.st_size);
    }
    ::closedir(d);
  }
  return total;
}

Result<FolderSize> fs_du_blocking(AppState& st, const std::string& drive, const std::vector<std::string>& path,
                                  std::uint32_t op, bool fresh) {
  OpFlagRef cancel = op_cancel_flag(st, op);
  struct Forget {
    AppState& st;
    std::uint32_t op;
    ~Forget() { op_forget(st, op); }
  } forget{st, op};

  QV_TRY(local, resolve_drive_path(st, drive, path));
  const std::string key = lossy_utf8(local);
  if (!fresh) {
    std::int64_t now = store_clock_seconds();
    if (auto row = cached_row(key); row && row_is_valid(*row, now, folder_mtime_ms(local))) return row->size;
  }
  struct stat sb{};
  if (::lstat(local.c_str(), &sb) != 0) return err(io_error_text(errno));
  FolderSize m;
  if (S_ISDIR(sb.st_mode)) {
    bool cancelled = false;
    m = measure_folder(local, *cancel, &cancelled);
    // Partial totals are answered but never cached.
    if (cancelled) return m;
  } else {
    m = FolderSize{static_cast<std::uint64_t>(sb.st_size), 1, 0};
  }
  store_row(key, m, folder_mtime_ms(local));
  return m;
}

Result<std::vector<NamedSize>> fs_sizes_blocking(AppState& st, const std::string& drive,
                                                 const std::vector<std::string>& path,
                                                 const std::vector<std::string>& names) {
  QV_TRY(local, resolve_drive_path(st, drive, path));
  const std::int64_t now = store_clock_seconds();
  const std::string folder_key = lossy_utf8(local);
  auto r = with_store<std::vector<NamedSize>>(sizes_db(), [&](sqlite3* db) -> Result<std::vector<NamedSize>> {
    QV_TRY(q, Stmt::prepare(db, kLookup));
    std::vector<NamedSize> out;
    for (const auto& name : names) {
      // A name that is no single path component ("..", "a/b") would reach outside the folder.
      if (validate_path_component(name) || name == ".") continue;
      q.reset();
      if (!q.bind_text(1, child_key(folder_key, name))) continue;
      auto row = read_row(q);
      if (!row) continue;
      std::string item = local;
      if (item.empty() || item.back() != '/') item += '/';
      item += name;
      if (row_is_valid(*row, now, folder_mtime_ms(item))) out.push_back({name, row->size});
    }
    return out;
  });
  if (!r) return std::vector<NamedSize>{};
  return r;
}

}  // namespace qv
