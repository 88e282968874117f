/*
 * Caches measured folder sizes in the sizes store, one row per item keyed by the lossy UTF-8 text
 * of its local path. Each row holds the measured figures, the item's modification time in ms and
 * the store time in seconds. A row is answered only while it is younger than kSizeRowLifetime and
 * the item's current modification time equals the stored one. Lookups that fail in the store read
 * as no row, and stores that fail are dropped.
 */
#include "stores/sizes.hpp"

#include <sys/stat.h>

#include "app/paths.hpp"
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
  // A step error or an empty result both give no row.
  if (!more || !*more) return std::nullopt;
  auto size = q.column_u64(0), files = q.column_u64(1), dirs = q.column_u64(2), at = q.column_u64(4);
  auto mtime = q.column_i64(3);
  if (!size || !files || !dirs || !at || !mtime) return std::nullopt;
  return SizeRow{{*size, *files, *dirs}, *mtime, *at};
}

bool row_is_valid(const SizeRow& row, std::int64_t now, std::int64_t mtime_now) {
  // When the clock reading is negative, the age test is skipped and validity rests on the
  // modification time alone.
  if (now >= 0) {
    auto n = static_cast<std::uint64_t>(now);
    // A row stamped later than now counts as age 0. Example: at = 1000 and now = 605800 give an
    // age of 604800, which is not below the lifetime, so the row is invalid.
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
  // A store failure is treated like a missing row.
  return r ? *r : std::nullopt;
}

// Failures are dropped: a measurement that cannot be stored is still answered.
void store_row(const std::string& key, const FolderSize& m, std::int64_t mtime) {
  (void)with_store<void>(sizes_db(), [&](sqlite3* db) -> Status {
    std::int64_t now = store_clock_seconds();
    QV_TRY(q, Stmt::prepare(db, kStore));
    // A figure above INT64_MAX cannot be bound as a signed 64-bit integer, so the row is not
    // written.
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
  // Example: 5 s and 250,000,000 ns give 5250 ms.
  return static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1000 + sb.st_mtim.tv_nsec / 1000000;
}

std::optional<FolderSize> stored_folder_size(const std::string& local) {
  std::int64_t now = store_clock_seconds();
  // The key uses the lossy text, while stat uses the raw local path.
  if (auto row = cached_row(lossy_utf8(local)); row && row_is_valid(*row, now, folder_mtime_ms(local))) return row->size;
  return std::nullopt;
}

void store_folder_size(const std::string& local, const FolderSize& size) {
  store_row(lossy_utf8(local), size, folder_mtime_ms(local));
}

std::vector<NamedSize> fs_sizes_blocking(const std::string& local, const std::vector<std::string>& names) {
  const std::int64_t now = store_clock_seconds();
  const std::string folder_key = lossy_utf8(local);
  auto r = with_store<std::vector<NamedSize>>(sizes_db(), [&](sqlite3* db) -> Result<std::vector<NamedSize>> {
    QV_TRY(q, Stmt::prepare(db, kLookup));
    std::vector<NamedSize> out;
    for (const auto& name : names) {
      // A name that is no single path component ("..", "a/b") would reach outside the folder.
      if (validate_path_component(name) || name == ".") continue;
      // One prepared statement serves every name, so it must be reset before each new bind.
      q.reset();
      if (!q.bind_text(1, child_key(folder_key, name))) continue;
      auto row = read_row(q);
      if (!row) continue;
      // Each item's modification time is read from its raw path, built the same way child_key
      // builds the key.
      std::string item = local;
      if (item.empty() || item.back() != '/') item += '/';
      item += name;
      if (row_is_valid(*row, now, folder_mtime_ms(item))) out.push_back({name, row->size});
    }
    return out;
  });
  // Any store failure gives an empty list, even if some rows were already read.
  if (!r) return {};
  return std::move(*r);
}

}  // namespace qv
