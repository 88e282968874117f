/*
 * Holds the two process-wide SQLite connections, one for tags and one for folder sizes, and the
 * statement helpers built on them. `store_file_name` picks the database file from an environment
 * variable or the data folder. `open_store` then opens it with extended result codes and a busy
 * timeout, and creates the store's table. `Stmt` wraps one prepared statement with binders, a
 * stepper and strict column readers whose error texts callers pass on unchanged. `Transaction`
 * rolls back on destruction unless committed. A replaceable clock supplies the seconds stamped on
 * stored rows.
 */
#include "stores/store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "app/drives.hpp"
#include "app/errors.hpp"

namespace qv {

namespace {

constexpr const char* kTagsTable = "CREATE TABLE IF NOT EXISTS tags (path TEXT PRIMARY KEY, tags TEXT NOT NULL);";
constexpr const char* kSizesTable =
    "CREATE TABLE IF NOT EXISTS sizes (\n"
    "            path TEXT PRIMARY KEY,\n"
    "            size INTEGER NOT NULL,\n"
    "            files INTEGER NOT NULL,\n"
    "            dirs INTEGER NOT NULL,\n"
    "            mtime INTEGER NOT NULL,\n"
    "            at INTEGER NOT NULL\n"
    "        );";

// Read once per `open_store`, so a change only affects connections opened afterwards.
std::atomic<int> g_busy_timeout_ms{5000};

std::mutex g_clock_mu;
// When set, `store_clock_seconds` calls this instead of the system clock; `g_clock_mu` guards both
// replacing and calling it.
std::function<std::int64_t()> g_clock;

// Supplies the type word for the "Invalid column type" texts; any code other than the four named
// ones reads as Blob.
const char* type_name(int t) {
  switch (t) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

// mkdir -p with mode 0777 (before the umask); an existing folder is fine.
Status make_folders(const std::string& path) {
  // Creates each prefix that ends just before a '/' and finally the whole path; for "/a/b" that is
  // "/a" then "/a/b". Starting at 1 skips the empty prefix of an absolute path.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      int e = errno;
      return err(os_error_text(e));
    }
  }
  struct stat sb{};
  // An existing non-folder at the path passes the mkdir loop through EEXIST, so this final check
  // is what rejects it.
  if (::stat(path.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    int e = S_ISDIR(sb.st_mode) ? errno : ENOTDIR;
    return err(os_error_text(e));
  }
  return {};
}

}  // namespace

Store& tags_db() {
  // A function-local static is constructed on first call and lives for the process.
  static Store s(StoreKind::Tags);
  return s;
}

Store& sizes_db() {
  static Store s(StoreKind::Sizes);
  return s;
}

std::string store_error_text(sqlite3* db, int rc) {
  // `db` is null when opening could not allocate a connection, and then only the code's generic
  // text is available.
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  // A failure that left no message on the connection (it still reads "not an error").
  if (!msg || sqlite3_errcode(db) == SQLITE_OK) return fmt::format("Error code {}: {}", rc, sqlite3_errstr(rc));
  return msg;
}

std::string prepare_error_text(sqlite3* db, int rc, const char* sql) {
  std::string msg = store_error_text(db, rc);
  int offset = sqlite3_error_offset(db);
  // `rc & 0xff` strips the extended part, which is on because of `sqlite3_extended_result_codes`.
  // For "SELECT tags FROM tags" with no `tags` column, the offset is 7, the start of the column
  // name.
  if ((rc & 0xff) == SQLITE_ERROR && offset >= 0) return fmt::format("{} in {} at offset {}", msg, sql, offset);
  return msg;
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Result<Stmt> Stmt::prepare(sqlite3* db, const char* sql) {
  Stmt s;
  s.db_ = db;
  // A length of -1 reads the SQL up to its terminating NUL.
  int rc = sqlite3_prepare_v2(db, sql, -1, &s.st_, nullptr);
  if (rc != SQLITE_OK) return err(prepare_error_text(db, rc, sql));
  return s;
}

Status Stmt::bind_text(int index, const std::string& value) {
  // A non-null pointer for the empty text, so it binds as '' and never as NULL.
  int rc = sqlite3_bind_text64(st_, index, value.empty() ? "" : value.data(), value.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) return err(fmt::format("Error code {}: {}", rc, sqlite3_errstr(rc)));
  return {};
}

Status Stmt::bind_i64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(st_, index, value);
  if (rc != SQLITE_OK) return err(fmt::format("Error code {}: {}", rc, sqlite3_errstr(rc)));
  return {};
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(store_error_text(db_, rc));
}

Status Stmt::run() {
  auto r = step();
  if (!r) return err(r.error());
  return {};
}

void Stmt::reset() {
  sqlite3_reset(st_);
  // Clearing the bindings as well means the next run starts from NULL parameters rather than the
  // previous values.
  sqlite3_clear_bindings(st_);
}

Result<std::string> Stmt::column_text(int col) const {
  int t = sqlite3_column_type(st_, col);
  if (t != SQLITE_TEXT)
    return err(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(t), col,
                           sqlite3_column_name(st_, col)));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  // The length comes from `sqlite3_column_bytes`, called after `sqlite3_column_text` as SQLite
  // requires, so the copy is exact.
  std::string s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, col)));
  // Any invalid UTF-8 fails the whole read with the conversion text instead of returning the
  // bytes.
  if (auto fault = utf8_fault(s)) return err(fmt::format("Conversion error from type Text at index: {}, {}", col, *fault));
  return s;
}

bool Stmt::column_is_text(int col) const {
  if (sqlite3_column_type(st_, col) != SQLITE_TEXT) return false;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  return !utf8_fault(std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, col))));
}

Result<std::int64_t> Stmt::column_i64(int col) const {
  int t = sqlite3_column_type(st_, col);
  if (t != SQLITE_INTEGER)
    return err(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(t), col,
                           sqlite3_column_name(st_, col)));
  return static_cast<std::int64_t>(sqlite3_column_int64(st_, col));
}

Result<std::uint64_t> Stmt::column_u64(int col) const {
  auto v = column_i64(col);
  if (!v) return err(v.error());
  // A negative stored value is an error rather than wrapping to a huge unsigned number.
  if (*v < 0) return err(fmt::format("Integer {} out of range at index {}", *v, col));
  return static_cast<std::uint64_t>(*v);
}

Status exec_batch(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return err(store_error_text(db, rc));
  return {};
}

Result<Transaction> Transaction::begin(sqlite3* db) {
  // DEFERRED takes no lock until the first read or write inside the transaction.
  auto s = exec_batch(db, "BEGIN DEFERRED");
  if (!s) return err(s.error());
  return Transaction(db);
}

Transaction::~Transaction() {
  // SQLite may already have ended the transaction itself (some I/O and full-disk errors).
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Transaction::commit() {
  auto s = exec_batch(db_, "COMMIT");
  // Only a successful COMMIT disarms the destructor; after a failed one the destructor still rolls
  // back if SQLite keeps the transaction open.
  if (s) db_ = nullptr;
  return s;
}

Result<std::string> store_file_name(StoreKind kind) {
  const char* var = kind == StoreKind::Tags ? "QUORVANTILE_TAGS_DB" : "QUORVANTILE_SIZES_DB";
  // A set but empty value counts: SQLite then opens a private temporary database.
  if (const char* v = std::getenv(var)) return std::string(v);
  // Falls back to "./Quorvantile" relative to the working directory when `data_folder` has no
  // value; the folder and its parents are created before the name is returned.
  std::string folder = data_folder().value_or("./Quorvantile");
  auto made = make_folders(folder);
  if (!made) return err(made.error());
  return folder + (kind == StoreKind::Tags ? "/tags.db" : "/sizes.db");
}

namespace detail {
Status open_store(Store& store) {
  auto name = store_file_name(store.kind);
  if (!name) return err(name.error());
  sqlite3* db = nullptr;
  // SQLITE_OPEN_URI lets a "file:" name carry options such as mode=ro. SQLITE_OPEN_NOMUTEX is
  // paired with `with_store` holding `Store::mu` around every use of the connection.
  int rc = sqlite3_open_v2(name->c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                   SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string text = store_error_text(db, rc);
    // Only the cannot-open case names the file, giving texts like "unable to open database file:
    // /x/tags.db".
    if ((rc & 0xff) == SQLITE_CANTOPEN) text += ": " + *name;
    // SQLite can return a handle even when opening fails, so it is closed on every failure path.
    sqlite3_close(db);
    return err(text);
  }
  sqlite3_extended_result_codes(db, 1);
  rc = sqlite3_busy_timeout(db, g_busy_timeout_ms.load());
  if (rc != SQLITE_OK) {
    std::string text = store_error_text(db, rc);
    sqlite3_close(db);
    return err(text);
  }
  // Runs on every open; IF NOT EXISTS leaves an existing table untouched. A file that is not a
  // database fails here, not at open.
  auto made = exec_batch(db, store.kind == StoreKind::Tags ? kTagsTable : kSizesTable);
  if (!made) {
    sqlite3_close(db);
    return err(made.error());
  }
  // `store.db` is set only after every step succeeded, so a failed open leaves the store empty and
  // the next `with_store` tries again.
  store.db = db;
  return {};
}
}  // namespace detail

std::int64_t store_clock_seconds() {
  {
    std::lock_guard l(g_clock_mu);
    if (g_clock) return g_clock();
  }
  using namespace std::chrono;
  auto d = system_clock::now().time_since_epoch();
  // Floor, so a clock just before 1970 reads negative rather than 0.
  return duration_cast<seconds>(d).count() - (d < duration_cast<seconds>(d) ? 1 : 0);
}

void set_store_clock(std::function<std::int64_t()> clock) {
  std::lock_guard l(g_clock_mu);
  g_clock = std::move(clock);
}

void reset_stores_for_tests() {
  for (Store* s : {&tags_db(), &sizes_db()}) {
    std::lock_guard l(s->mu);
    if (s->db) sqlite3_close(s->db);
    s->db = nullptr;
    // Clearing `poisoned` lets a test that poisoned a store use it again after the reset.
    s->poisoned = false;
  }
}

void set_store_busy_timeout_for_tests(int ms) { g_busy_timeout_ms = ms; }

}  // namespace qv
