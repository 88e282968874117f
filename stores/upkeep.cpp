#include "stores/upkeep.hpp"

#include <algorithm>
#include <utility>

#include "stores/path_text.hpp"
#include "stores/store.hpp"

// Keeping both stores in step with renames, moves and removals for good.
//
// Rows are chosen by a key range on the primary key and then tested with
// path_is_within, so a rename costs one index range read instead of a full-table scan.
// A move renames each row's key in place, in an order that never lands a row on a key
// that is still to move: a folder moved into its own sub-folder (/p to /p/q) would
// otherwise overwrite /p/q's row with /p's and then move that, losing a row's tags.
namespace qv {

namespace {

// One key range holds the folder and everything below it: [F, F + "0") with F the
// folder without trailing separators ("0" follows "/"). It also holds a few neighbours
// such as F + ".txt", which path_is_within then leaves out.
constexpr const char* kTagRows = "SELECT path, tags FROM tags WHERE path >= ?1 AND path < ?2";
constexpr const char* kSizeRows = "SELECT path, size, files, dirs, mtime, at FROM sizes WHERE path >= ?1 AND path < ?2";
constexpr const char* kTagPaths = "SELECT path FROM tags WHERE path >= ?1 AND path < ?2";
constexpr const char* kSizePaths = "SELECT path FROM sizes WHERE path >= ?1 AND path < ?2";
constexpr const char* kDeleteTag = "DELETE FROM tags WHERE path = ?1";
constexpr const char* kDeleteSize = "DELETE FROM sizes WHERE path = ?1";
// A row already stored under the new key (and not itself moving) is replaced.
constexpr const char* kRenameTag = "UPDATE OR REPLACE tags SET path = ?2 WHERE path = ?1";
constexpr const char* kRenameSize = "UPDATE OR REPLACE sizes SET path = ?2 WHERE path = ?1";

// One snapshot row: its key. The other columns are only checked: a row whose values
// do not convert is left as it is.
struct Row {
  std::string path;
};

// Binds the key range of the folder to the two parameters of a row query.
Status bind_within(Stmt& q, const std::string& folder) {
  std::string lo(trim_trailing_separators(folder));
  if (auto s = q.bind_text(1, lo); !s) return s;
  return q.bind_text(2, lo + "0");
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
    bool ok = true;
    if (!paths_only && kind == StoreKind::Tags) {
      ok = q.column_is_text(1);
    } else if (!paths_only) {
      // size, files, dirs and at are unsigned; mtime (column 4) is signed.
      for (int c = 1; c <= 5 && ok; ++c) ok = c == 4 ? q.column_i64(c).ok() : q.column_u64(c).ok();
    }
    Row row{std::move(*path)};
    if (ok) rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::uint64_t> move_rows(Store& store, const std::string& from, const std::string& to) {
  return with_store<std::uint64_t>(store, [&](sqlite3* db) -> Result<std::uint64_t> {
    QV_TRY(tx, Transaction::begin(db));
    QV_TRY(rows, snapshot(db, store.kind, false, from));
    // The new keys are made again as each row is renamed: holding them all would double
    // the memory of a large move.
    std::vector<const Row*> moves;
    for (const Row& row : rows) {
      auto to_path = moved_path(row.path, from, to);
      if (to_path && *to_path != row.path) moves.push_back(&row);
    }
    // New keys are the old ones with the folder part swapped, so all grow or all shrink
    // by the same amount. Growing, the longest go first: a key that another row moves
    // onto is longer than that row's own and has already moved away. Shrinking, the
    // shortest go first, for the same reason.
    const bool grows = trim_trailing_separators(to).size() > trim_trailing_separators(from).size();
    std::stable_sort(moves.begin(), moves.end(), [grows](const auto& a, const auto& b) {
      return grows ? a->path.size() > b->path.size() : a->path.size() < b->path.size();
    });
    QV_TRY(rename, Stmt::prepare(db, store.kind == StoreKind::Tags ? kRenameTag : kRenameSize));
    for (const Row* row : moves) {
      std::string to_path = *moved_path(row->path, from, to);
      rename.reset();
      if (auto s = rename.bind_text(1, row->path); !s) return Err{s.error()};
      if (auto s = rename.bind_text(2, to_path); !s) return Err{s.error()};
      if (auto s = rename.run(); !s) return Err{s.error()};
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
