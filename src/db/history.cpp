/*
 * Stores and lists past searches, each call on a connection of its own from get_conn, taken
 * directly or through read_rows and run_update. One order, pinned entries first and then the
 * latest updated_at, decides both what a listing shows and what a save trims away. Saving, pinning
 * and renaming all refresh updated_at, so each of them also moves the entry up within its group.
 */
#include "db/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "db/database.hpp"

namespace reelkeep {

// Fixed-width UTC text such as 2024-05-01T09:30:00Z sorts as text in time order, which ORDER BY
// updated_at relies on. The column default, datetime('now'), has a space instead of the T, so
// writers here set updated_at themselves.
std::string utc_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

DbResult<std::vector<HistoryItem>> get_search_history(std::optional<std::size_t> limit) {
  // Clamped before the cast to a signed integer, because SQLite reads a negative LIMIT as no limit
  // at all. A limit of 0 gives an empty list.
  const auto bound = std::min(limit.value_or(SEARCH_HISTORY_MAX), SEARCH_HISTORY_MAX);
  return read_rows<HistoryItem>(
      "SELECT id, query, title, chat_state, mode, pinned, created_at, updated_at "
      "FROM search_history ORDER BY pinned DESC, updated_at DESC LIMIT ?1",
      [](ColumnReader& row) {
        // The numbers follow the column order of the SELECT and must change with it. Nullable
        // columns are read as optional; read_rows drops a row that does not read cleanly.
        HistoryItem item;
        item.id = row.text(0);
        item.query = row.text(1);
        item.title = row.text(2);
        item.chat_state = row.optional_text(3);
        item.mode = row.optional_text(4);
        item.pinned = row.integer(5) != 0;
        item.created_at = row.optional_text(6);
        item.updated_at = row.optional_text(7);
        return item;
      },
      static_cast<std::int64_t>(bound));
}

DbResult<HistoryItem> save_search_history(const std::string& id, const std::string& query,
                                          const std::string& title,
                                          const std::optional<std::string>& chat_state,
                                          const std::optional<std::string>& mode) {
  using Result = DbResult<HistoryItem>;
  const std::string now = utc_timestamp();
  // The column's own default applies only when an INSERT leaves the column out, not when NULL is
  // bound, so the fallback is set here.
  const std::string stored_mode = mode.value_or("keyword");

  auto conn = get_conn();
  if (!conn) return Result::failure(conn.error());
  // An existing entry is updated in place: it keeps its creation time and its pin.
  auto stmt = conn->prepare(
      "INSERT INTO search_history (id, query, title, chat_state, mode, pinned, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6) "
      "ON CONFLICT(id) DO UPDATE SET query = excluded.query, title = excluded.title, "
      "chat_state = excluded.chat_state, mode = excluded.mode, updated_at = excluded.updated_at "
      "RETURNING pinned");
  if (!stmt) return Result::failure(fmt::format("Insert error: {}", stmt.error()));
  bool pinned = false;
  if (!stmt->bind(1, std::string_view(id)) || !stmt->bind(2, std::string_view(query)) ||
      !stmt->bind(3, std::string_view(title)) || !stmt->bind(4, chat_state) ||
      !stmt->bind(5, std::string_view(stored_mode)) || !stmt->bind(6, std::string_view(now))) {
    return Result::failure(fmt::format("Insert error: {}", stmt->error_text()));
  }
  // RETURNING yields the row first; stepping on to done completes the statement. A new entry
  // returns 0 and an updated one the pin it already had.
  for (;;) {
    const auto step = stmt->step();
    if (step == Statement::Step::done) break;
    if (step == Statement::Step::error) {
      return Result::failure(fmt::format("Insert error: {}", stmt->error_text()));
    }
    pinned = stmt->column_type(0) == SQLITE_INTEGER && stmt->column_int64(0) != 0;
  }
  stmt = Statement();

  // Keep the list bounded; a failed trim leaves the save in place and the next save retries.
  (void)conn->exec(
      "DELETE FROM search_history WHERE id NOT IN "
      "(SELECT id FROM search_history ORDER BY pinned DESC, updated_at DESC LIMIT 30)");

  // Built from the arguments instead of a second read. created_at stays unset, since the statement
  // returns only the pin.
  HistoryItem item;
  item.id = id;
  item.query = query;
  item.title = title;
  item.chat_state = chat_state;
  item.mode = stored_mode;
  item.pinned = pinned;
  item.updated_at = now;
  return item;
}

namespace {

DbStatus run_update(std::string_view sql, std::string_view error_prefix, const auto&... params) {
  auto conn = get_conn();
  if (!conn) return DbStatus::failure(conn.error());
  auto stmt = conn->prepare(sql);
  if (!stmt) return DbStatus::failure(fmt::format("{}: {}", error_prefix, stmt.error()));
  int index = 0;
  // The fold binds from left to right, so the first value goes to ?1, and it stops at the first
  // failure. The number of changed rows is not looked at, so an id without an entry is not
  // reported here.
  const bool bound = (stmt->bind(++index, params) && ...);
  if (!bound || !stmt->run()) {
    return DbStatus::failure(fmt::format("{}: {}", error_prefix, stmt->error_text()));
  }
  return {};
}

}  // namespace

// The temporary string from utc_timestamp lives until the whole call has finished, so the view of
// it stays valid while the statement runs.
DbStatus pin_search_history(const std::string& id, bool pinned) {
  return run_update("UPDATE search_history SET pinned = ?1, updated_at = ?2 WHERE id = ?3",
                    "Pin error", std::int64_t{pinned ? 1 : 0}, std::string_view(utc_timestamp()),
                    std::string_view(id));
}

DbStatus rename_search_history(const std::string& id, const std::string& title) {
  return run_update("UPDATE search_history SET title = ?1, updated_at = ?2 WHERE id = ?3",
                    "Rename error", std::string_view(title), std::string_view(utc_timestamp()),
                    std::string_view(id));
}

// Bookmarks that carry this id in history_id stay, as the schema has no foreign key between the
// tables.
DbStatus delete_search_history(const std::string& id) {
  return run_update("DELETE FROM search_history WHERE id = ?1", "Delete error",
                    std::string_view(id));
}

}  // namespace reelkeep
