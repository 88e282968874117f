#include "stores/upkeep.hpp"

#include <utility>

#include "stores/path_text.hpp"
#include "stores/store.hpp"

// Keeping both stores in step with renames, moves and removals for good.
//
// Rows are chosen by a key range on the primary key and then tested with
// path_is_within, so a rename costs one index range read instead of a full-table scan.
// A move deletes every old row before it writes any new one: a folder moved into its
// own sub-folder (/p to /p/q) would otherwise delete rows it has just written.
namespace qv {

namespace {

constexpr const char* kTagRows =
    "SELECT path, tags FROM tags WHERE path = ?1 OR (path >= ?2 AND path < ?3)";
constexpr const char* kSizeRows =
    "SELECT path, size, files, dirs, mtime, at FROM sizes WHERE path = ?1 OR (path >= ?2 AND path < ?3)";
constexpr const char* kTagPaths = "SELECT path FROM tags WHERE path = ?1 OR (path >= ?2 AND path < ?3)";
constexpr const char* kSizePaths = "SELECT path FROM sizes WHERE path = ?1 OR (path >= ?2 AND path < ?3)";
constexpr const char* kDeleteTag = "DELETE FROM tags WHERE path = ?1";
constexpr const char* kDeleteSize = "DELETE FROM sizes WHERE path = ?1";
constexpr const char* kInsertTag = "INSERT OR REPLACE INTO tags(path, tags) VALUES(?1, ?2)";
constexpr const char* kInsertSize =
    "INSERT OR REPLACE INTO sizes(path, size, files, dirs, mtime, at) VALUES(?1, ?2, ?3, ?4, ?5, ?6)";

// One snapshot row: its path and the other columns as they are bound again.
struct Row {
  std::string path;
  std::string tags;
  std::int64_t nums[5] = {};
};

// Binds the folder and its key range to the three parameters of a row query.
Status bind_within(Stmt& q, const std::string& folder) {
  std::string exact(trim_trailing_separators(folder));
  KeyRange r = below_range(folder);
  for (auto s : {q.bind_text(1, exact), q.bind_text(2, r.lo), q.bind_text(3, r.hi)})
    if (!s) return s;
  return {};
}

// Reads the rows at or below the folder. A row whose columns do not convert is left
// out (and so left untouched). A failed step fails the operation: going on with the
// rows read so far would answer success while rows stay behind under the old path.
Result<std::vector<Row>> snapshot(sqlite3* db, StoreKind kind, bool paths_only, const std::string& folder) {
  const char* sql = kind == StoreKind::Tags ? (paths_only ? kTagPaths : kTagRows) : (paths_only ? kSizePaths : kSizeRows);
  QV_TRY(q, Stmt::prepare(db, sql));
  if (auto b = bind_within(q, folder); !b) return Err{b.error()};
  std::vector<Row> rows;
  for (;;) {
    QV_TRY(more, q.step());
    if (!more) break;
    auto path = q.column_text(0);
    if (!path || !path_is_within(*path, folder)) continue;
    Row row;
    row.path = std::move(*path);
    bool ok = true;
    if (!paths_only && kind == StoreKind::Tags) {
      auto tags = q.column_text(1);
      ok = tags.ok();
      if (ok) row.tags = std::move(*tags);
    } else if (!paths_only) {
      // size, files, dirs and at are unsigned; mtime (column 4) is signed.
      for (int c = 1; c <= 5 && ok; ++c) {
        if (c == 4) {
          auto v = q.column_i64(c);
          ok = v.ok();
          if (ok) row.nums[c - 1] = *v;
        } else {
          auto v = q.column_u64(c);
          ok = v.ok() && *v <= static_cast<std::uint64_t>(INT64_MAX);
          if (ok) row.nums[c - 1] = static_cast<std::int64_t>(*v);
        }
      }
    }
    if (ok) rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::uint64_t> move_rows(Store& store, const std::string& from, const std::string& to) {
  return with_store<std::uint64_t>(store, [&](sqlite3* db) -> Result<std::uint64_t> {
    QV_TRY(tx, Transaction::begin(db));
    QV_TRY(rows, snapshot(db, store.kind, false, from));
    std::vector<std::pair<const Row*, std::string>> moves;
    for (const Row& row : rows) {
      auto to_path = moved_path(row.path, from, to);
      if (to_path && *to_path != row.path) moves.emplace_back(&row, std::move(*to_path));
    }
    const bool tags = store.kind == StoreKind::Tags;
    {
      QV_TRY(del, Stmt::prepare(db, tags ? kDeleteTag : kDeleteSize));
      for (auto& [row, to_path] : moves) {
        del.reset();
        if (auto s = del.bind_text(1, row->path); !s) return Err{s.error()};
        if (auto s = del.run(); !s) return Err{s.error()};
      }
    }
    {
      QV_TRY(ins, Stmt::prepare(db, tags ? kInsertTag : kInsertSize));
      for (auto& [row, to_path] : moves) {
        ins.reset();
        if (auto s = ins.bind_text(1, to_path); !s) return Err{s.error()};
        if (tags) {
          if (auto s = ins.bind_text(2, row->tags); !s) return Err{s.error()};
        } else {
          for (int c = 0; c < 5; ++c)
            if (auto s = ins.bind_i64(c + 2, row->nums[c]); !s) return Err{s.error()};
        }
        if (auto s = ins.run(); !s) return Err{s.error()};
      }
    }
    if (auto s = tx.commit(); !s) return Err{s.error()};
    return static_cast<std::uint64_t>(moves.size());
  });
}

Result<std::uint64_t> forget_rows(Store& store, const std::string& path) {
  return with_store<std::uint64_t>(store, [&](sqlite3* db) -> Result<std::uint64_t> {
    // One transaction for the whole removal: one commit (and one sync) instead of one per row.
    QV_TRY(tx, Transaction::begin(db));
    QV_TRY(rows, snapshot(db, store.kind, true, path));
    QV_TRY(del, Stmt::prepare(db, store.kind == StoreKind::Tags ? kDeleteTag : kDeleteSize));
    for (const Row& row : rows) {
      del.reset();
      if (auto s = del.bind_text(1, row.path); !s) return Err{s.error()};
      if (auto s = del.run(); !s) return Err{s.error()};
    }
    if (auto s = tx.commit(); !s) return Err{s.error()};
    return static_cast<std::uint64_t>(rows.size());
  });
}

Status drop_count(const Result<std::uint64_t>& r) {
  if (!r) return Err{r.error()};
  return {};
}

}  // namespace

Result<std::uint64_t> move_tag_rows(const std::string& from, const std::string& to) {
  return move_rows(tags_db(), from, to);
}

Status move_size_rows(const std::string& from, const std::string& to) {
  return drop_count(move_rows(sizes_db(), from, to));
}

Result<std::uint64_t> forget_tag_rows_counted(const std::string& path) { return forget_rows(tags_db(), path); }
Result<std::uint64_t> forget_size_rows_counted(const std::string& path) { return forget_rows(sizes_db(), path); }

Status forget_tag_rows(const std::string& path) { return drop_count(forget_tag_rows_counted(path)); }
Status forget_size_rows(const std::string& path) { return drop_count(forget_size_rows_counted(path)); }

}  // namespace qv
