/*
 * Keeps each path's tags as one text in the tags store, joined by line feeds, and reads them back
 * by splitting on line feeds. Every operation runs its statement inside `with_store` on the tags
 * connection, which opens the store on first use. `all_tags` gathers every row's pieces into one
 * sorted, duplicate-free list.
 */
#include "stores/tags.hpp"

#include <set>

#include "stores/store.hpp"
#include "stores/upkeep.hpp"

namespace qv {

namespace {
constexpr const char* kUpsert =
    "INSERT INTO tags(path, tags) VALUES(?1, ?2) ON CONFLICT(path) DO UPDATE SET tags = excluded.tags";
constexpr const char* kDelete = "DELETE FROM tags WHERE path = ?1";
constexpr const char* kAll = "SELECT tags FROM tags";
constexpr const char* kOne = "SELECT tags FROM tags WHERE path = ?1";
}  // namespace

std::vector<std::string> split_tags(const std::string& stored) {
  std::vector<std::string> out;
  size_t start = 0;
  // `<=` lets the piece after the last line feed be read. When `nl` reaches the end, `start`
  // becomes size + 1 and the loop ends. Empty pieces are skipped, so "\n\na\n\nb\n" gives {"a",
  // "b"} and "" gives {}.
  while (start <= stored.size()) {
    size_t nl = stored.find('\n', start);
    if (nl == std::string::npos) nl = stored.size();
    if (nl > start) out.push_back(stored.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

Status set_tags(const std::string& path, const std::vector<std::string>& tags) {
  std::string joined;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) joined += '\n';
    joined += tags[i];
  }
  return with_store<void>(tags_db(), [&](sqlite3* db) -> Status {
    // An empty joined text deletes the row. `{""}` therefore removes the row, while `{"", ""}`
    // stores "\n", which later splits to no tags.
    QV_TRY(st, Stmt::prepare(db, joined.empty() ? kDelete : kUpsert));
    if (auto s = st.bind_text(1, path); !s) return s;
    if (!joined.empty())
      if (auto s = st.bind_text(2, joined); !s) return s;
    return st.run();
  });
}

Result<std::vector<std::string>> all_tags() {
  return with_store<std::vector<std::string>>(tags_db(), [](sqlite3* db) -> Result<std::vector<std::string>> {
    QV_TRY(q, Stmt::prepare(db, kAll));
    // std::string compares as unsigned bytes, a prefix first: the order the page lists.
    std::set<std::string> seen;
    for (;;) {
      QV_TRY(more, q.step());
      if (!more) break;
      QV_TRY(text, q.column_text(0));
      for (auto& t : split_tags(text)) seen.insert(std::move(t));
    }
    return std::vector<std::string>(seen.begin(), seen.end());
  });
}

Result<std::vector<std::string>> find_tags(const std::string& path) {
  return with_store<std::vector<std::string>>(tags_db(), [&](sqlite3* db) -> Result<std::vector<std::string>> {
    QV_TRY(q, Stmt::prepare(db, kOne));
    if (auto s = q.bind_text(1, path); !s) return Err{s.error()};
    QV_TRY(more, q.step());
    if (!more) return std::vector<std::string>{};
    QV_TRY(text, q.column_text(0));
    return split_tags(text);
  });
}

std::vector<std::string> lookup_tags(const std::string& path) {
  auto r = find_tags(path);
  // Every store failure, including a poisoned store, reads as no tags here.
  return r ? std::move(r).value() : std::vector<std::string>{};
}

}  // namespace qv
