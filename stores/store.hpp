#pragma once
// The two SQLite stores (tags and folder sizes): one process-wide connection each,
// opened on first use and guarded by one lock, and the few statement helpers every
// store operation uses. SQL texts are constants; values are always bound.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qv {

enum class StoreKind { Tags, Sizes };

// One store handle. The connection, once opened, stays for the life of the process.
struct Store {
  explicit Store(StoreKind k) : kind(k) {}
  StoreKind kind;
  std::mutex mu;
  sqlite3* db = nullptr;
  // Set when work ended by an exception while holding the lock; lasts for the process.
  bool poisoned = false;
};

Store& tags_db();
Store& sizes_db();

inline constexpr const char* kPoisonedText = "poisoned lock: another task failed inside";

// Takes the store's lock, opens the store when it is still empty, and runs `work`
// with the connection. An exception out of `work` poisons the store and is answered
// as the failed task's text.
template <class T>
Result<T> with_store(Store& store, const std::function<Result<T>(sqlite3*)>& work);

// The text of the connection's last failure.
std::string store_error_text(sqlite3* db, int rc);
// Preparing failed: the message, with the statement and byte offset for general errors.
std::string prepare_error_text(sqlite3* db, int rc, const char* sql);

// A prepared statement, finalised when it goes out of scope.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  static Result<Stmt> prepare(sqlite3* db, const char* sql);
  Status bind_text(int index, const std::string& value);
  Status bind_i64(int index, std::int64_t value);
  // SQLITE_ROW: true; SQLITE_DONE: false; anything else: the error text.
  Result<bool> step();
  // Steps a statement that yields no rows.
  Status run();
  void reset();

  // Column readers with the store's strict conversion rules and texts.
  Result<std::string> column_text(int col) const;
  // Whether column_text would succeed, without copying the text.
  bool column_is_text(int col) const;
  Result<std::uint64_t> column_u64(int col) const;
  Result<std::int64_t> column_i64(int col) const;
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// Runs one statement without parameters ("BEGIN DEFERRED", "COMMIT", "ROLLBACK").
Status exec_batch(sqlite3* db, const char* sql);

// A deferred transaction that rolls back unless committed, and only while SQLite still
// has it open.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite3* db);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// The file the store opens: the environment variable, else the data folder's file
// (the folder is created with its parents).
Result<std::string> store_file_name(StoreKind kind);

// Seconds since 1970 now; negative when the clock reads before 1970. Replaceable in tests.
std::int64_t store_clock_seconds();
void set_store_clock(std::function<std::int64_t()> clock);

// Test hooks: close both connections and clear the poisoned marks, so the next use
// opens the store again (for instance after the environment variable changed); and the
// busy wait of connections opened afterwards (5000 ms unless changed).
void reset_stores_for_tests();
void set_store_busy_timeout_for_tests(int ms);

// Checks a text is valid UTF-8; the decoding fault otherwise, in the conversion-error form.
std::optional<std::string> utf8_fault(std::string_view s);

}  // namespace qv

#include "stores/store_impl.hpp"
