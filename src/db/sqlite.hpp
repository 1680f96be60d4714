// Thin owning wrappers over the SQLite C API: a connection and a prepared statement.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace reelkeep {

// A value or an error text. Every store operation reports failure as one text.
template <class T>
class DbResult {
 public:
  // An empty result reads as a failure; the blocking pool needs a default-constructible type.
  DbResult() : v_(std::in_place_index<1>, std::string("no result")) {}
  DbResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  static DbResult failure(std::string error) {
    return DbResult(std::in_place_index<1>, std::move(error));
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  template <std::size_t I, class U>
  DbResult(std::in_place_index_t<I> tag, U&& u) : v_(tag, std::forward<U>(u)) {}
  std::variant<T, std::string> v_;
};

// Success or an error text.
template <>
class DbResult<void> {
 public:
  DbResult() = default;
  static DbResult failure(std::string error) {
    DbResult r;
    r.error_ = std::move(error);
    return r;
  }
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return *error_; }

 private:
  std::optional<std::string> error_;
};

using DbStatus = DbResult<void>;

class Statement;

// One open database connection; closed when the object goes away.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), busy_(std::move(other.busy_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // Opens (and creates when missing) the file for reading and writing. On failure the
  // error is SQLite's text for it.
  static DbResult<Connection> open(const std::string& path);

  // A statement that meets a lock held by another connection retries for up to `timeout`
  // before failing with SQLITE_BUSY. Retries come every millisecond, so a waiting writer gets
  // the lock soon after it is freed (SQLite's own timeout backs off to 100 ms sleeps).
  void set_busy_timeout(std::chrono::milliseconds timeout);

  sqlite3* get() const { return db_; }
  bool is_open() const { return db_ != nullptr; }
  void close();

  // Runs a batch of statements; the error is SQLite's text.
  DbStatus exec(std::string_view sql);
  DbResult<Statement> prepare(std::string_view sql);
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  // SQLite's text for the last failure on this connection.
  std::string error_text() const;

 private:
  struct BusyWait {
    std::chrono::milliseconds timeout{};
    std::chrono::steady_clock::time_point started{};
  };
  static int on_busy(void* wait, int count);

  sqlite3* db_ = nullptr;
  std::unique_ptr<BusyWait> busy_;  // stable address for the handler
};

// A prepared statement with numbered parameters (?1, ?2, ...).
class Statement {
 public:
  enum class Step { row, done, error };

  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Binding returns false on failure; error_text() then names it.
  bool bind(int index, std::string_view text);
  bool bind(int index, std::int64_t value);
  bool bind(int index, const std::optional<std::string>& text);
  bool bind(int index, std::optional<std::int64_t> value);
  bool bind_null(int index);

  Step step();
  // Runs a statement that returns no rows to completion.
  bool run();

  int column_type(int col) const { return sqlite3_column_type(stmt_, col); }
  std::int64_t column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  // The column as text when it holds valid UTF-8 text, nothing for NULL or any other type.
  std::optional<std::string> column_text(int col) const;

  std::string error_text() const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Strict readers for mapping rows to records: a column that does not have the expected form
// makes the whole row unreadable.
struct ColumnReader {
  const Statement& stmt;
  bool ok = true;

  std::string text(int col);
  std::optional<std::string> optional_text(int col);
  std::int64_t integer(int col);
  std::optional<std::int64_t> optional_integer(int col);
};

}  // namespace reelkeep
