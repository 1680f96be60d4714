/*
 * Implements the SQLite wrappers: a Connection opens the database and prepares Statements, which
 * are bound, stepped and then read by column. Low-level failures show as false or Step::error, and
 * the text for them comes from the connection's last error, so it has to be fetched before another
 * call on that connection replaces it. ColumnReader sits on top and gathers a row's mismatches in
 * one flag.
 */
#include "db/sqlite.hpp"

#include <thread>

#include "proxy/runtime/config.hpp"

namespace reelkeep {

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    // The registered handler holds the address of the BusyWait, which stays the same because only
    // the owning pointer moves.
    busy_ = std::move(other.busy_);
  }
  return *this;
}

void Connection::close() {
  if (db_ != nullptr) {
    // Every statement is finalised by its owner first, so close_v2 releases everything here.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  // Released only after the handle is closed, as the busy handler registered on it points here.
  busy_.reset();
}

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  busy_ = std::make_unique<BusyWait>();
  busy_->timeout = timeout;
  sqlite3_busy_handler(db_, &Connection::on_busy, busy_.get());
}

int Connection::on_busy(void* wait, int count) {
  auto* state = static_cast<BusyWait*>(wait);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) state->started = now;  // a new wait for a lock begins
  // With a timeout of 50 ms, a call 49 ms after the start sleeps and returns 1, so SQLite tries
  // again; at 50 ms it returns 0 and SQLite gives up.
  if (now - state->started >= state->timeout) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

DbResult<Connection> Connection::open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Takes ownership before the check, because SQLite usually hands back a handle even when opening
  // fails, and that one must be closed too. The error text is copied before this happens.
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    std::string text = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return DbResult<Connection>::failure(std::move(text));
  }
  return conn;
}

DbStatus Connection::exec(std::string_view sql) {
  char* message = nullptr;
  // sqlite3_exec needs a zero-terminated string, which a string_view does not promise, hence the
  // copy.
  const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return DbStatus::failure(std::move(text));
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return DbResult<Statement>::failure(error_text());
  }
  return Statement(db_, stmt);
}

std::string Connection::error_text() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : "no connection";
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

bool Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer need not outlive the call.
  return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8) == SQLITE_OK;
}

bool Statement::bind(int index, std::int64_t value) {
  return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
}

bool Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

bool Statement::bind(int index, std::optional<std::int64_t> value) {
  return value ? bind(index, *value) : bind_null(index);
}

bool Statement::bind_null(int index) {
  return sqlite3_bind_null(stmt_, index) == SQLITE_OK;
}

Statement::Step Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return Step::row;
    case SQLITE_DONE:
      return Step::done;
    default:
      return Step::error;
  }
}

bool Statement::run() {
  for (;;) {
    switch (step()) {
      case Step::row:
        continue;
      case Step::done:
        return true;
      case Step::error:
        return false;
    }
  }
}

std::optional<std::string> Statement::column_text(int col) const {
  // Tested before sqlite3_column_text, which would convert a number to text and hide its real
  // type.
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int size = sqlite3_column_bytes(stmt_, col);
  if (data == nullptr) return std::string();
  std::string text(data, static_cast<std::size_t>(size));
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string Statement::error_text() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : "no connection";
}

std::string ColumnReader::text(int col) {
  auto value = stmt.column_text(col);
  if (!value) {
    // No reader sets ok back to true, so a caller can read all columns and check once at the end.
    ok = false;
    return {};
  }
  return std::move(*value);
}

std::optional<std::string> ColumnReader::optional_text(int col) {
  if (stmt.column_type(col) == SQLITE_NULL) return std::nullopt;
  auto value = stmt.column_text(col);
  // A value that is present but not valid text clears ok, which tells it apart from NULL.
  if (!value) ok = false;
  return value;
}

std::int64_t ColumnReader::integer(int col) {
  if (stmt.column_type(col) != SQLITE_INTEGER) {
    ok = false;
    return 0;
  }
  return stmt.column_int64(col);
}

std::optional<std::int64_t> ColumnReader::optional_integer(int col) {
  if (stmt.column_type(col) == SQLITE_NULL) return std::nullopt;
  return integer(col);
}

}  // namespace reelkeep
