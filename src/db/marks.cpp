/*
 * Stores bookmarks and video marks in two SQLite tables, with an insert, a list and a delete for
 * each. Inserts and deletes share two helpers that take a connection from get_conn, run one
 * statement and turn a failure at any step into an error text. Lists go through read_rows, with a
 * lambda that maps one row by column position.
 */
#include "db/marks.hpp"

#include <fmt/format.h>

#include "db/database.hpp"

namespace reelkeep {

namespace {

// Runs one insert and returns the row id of this connection's insert.
template <class... Params>
DbResult<std::int64_t> insert_row(std::string_view sql, const Params&... params) {
  using Result = DbResult<std::int64_t>;
  auto conn = get_conn();
  if (!conn) return Result::failure(conn.error());
  // Declared after conn, so it is destroyed first and the statement is finalised while conn still
  // exists.
  auto stmt = conn->prepare(sql);
  if (!stmt) return Result::failure(fmt::format("Insert error: {}", stmt.error()));
  int index = 0;
  // The fold binds from left to right and stops at the first failure, so run() is reached only
  // with every parameter bound. Indexes start at 1, as SQLite's do: the five values of
  // save_video_mark land in ?1 to ?5.
  if (!(stmt->bind(++index, params) && ...) || !stmt->run()) {
    return Result::failure(fmt::format("Insert error: {}", stmt->error_text()));
  }
  return conn->last_insert_rowid();
}

// An id that matches no row still counts as success: run() only tells that the statement finished,
// and the number of deleted rows is not looked at.
DbStatus delete_row(std::string_view sql, std::int64_t id) {
  auto conn = get_conn();
  if (!conn) return DbStatus::failure(conn.error());
  auto stmt = conn->prepare(sql);
  if (!stmt) return DbStatus::failure(fmt::format("Delete error: {}", stmt.error()));
  if (!stmt->bind(1, id) || !stmt->run()) {
    return DbStatus::failure(fmt::format("Delete error: {}", stmt->error_text()));
  }
  return {};
}

}  // namespace

DbResult<std::vector<BookmarkItem>> get_bookmarks() {
  return read_rows<BookmarkItem>(
      "SELECT id, label, history_id, created_at FROM bookmarks ORDER BY created_at DESC",
      [](ColumnReader& row) {
        BookmarkItem item;
        item.id = row.integer(0);
        item.label = row.text(1);
        item.history_id = row.optional_text(2);
        item.created_at = row.optional_text(3);
        return item;
      });
}

DbResult<BookmarkItem> save_bookmark(const std::string& label,
                                     const std::optional<std::string>& history_id) {
  // The string_view picks the text overload of bind; a plain std::string would convert just as
  // well to the optional one and be ambiguous. An absent history_id is stored as NULL.
  auto id = insert_row("INSERT INTO bookmarks (label, history_id) VALUES (?1, ?2)",
                       std::string_view(label), history_id);
  if (!id) return DbResult<BookmarkItem>::failure(id.error());
  return BookmarkItem{*id, label, history_id, std::nullopt};
}

DbStatus delete_bookmark(std::int64_t id) {
  return delete_row("DELETE FROM bookmarks WHERE id = ?1", id);
}

DbResult<std::vector<VideoMark>> get_video_marks(const std::string& file_uuid) {
  return read_rows<VideoMark>(
      "SELECT id, file_uuid, tag, start_frame, end_frame, note, created_at FROM video_marks "
      "WHERE file_uuid = ?1 ORDER BY start_frame ASC",
      [](ColumnReader& row) {
        VideoMark mark;
        mark.id = row.integer(0);
        mark.file_uuid = row.text(1);
        mark.tag = row.text(2);
        mark.start_frame = row.integer(3);
        mark.end_frame = row.optional_integer(4);
        mark.note = row.optional_text(5);
        mark.created_at = row.optional_text(6);
        return mark;
      },
      std::string_view(file_uuid));
}

DbResult<VideoMark> save_video_mark(const std::string& file_uuid, const std::string& tag,
                                    std::int64_t start_frame, std::optional<std::int64_t> end_frame,
                                    const std::optional<std::string>& note) {
  auto id = insert_row(
      "INSERT INTO video_marks (file_uuid, tag, start_frame, end_frame, note) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      std::string_view(file_uuid), std::string_view(tag), start_frame, end_frame, note);
  if (!id) return DbResult<VideoMark>::failure(id.error());
  // created_at stays empty here; get_video_marks reads the stored one.
  return VideoMark{*id, file_uuid, tag, start_frame, end_frame, note, std::nullopt};
}

DbStatus delete_video_mark(std::int64_t id) {
  return delete_row("DELETE FROM video_marks WHERE id = ?1", id);
}

}  // namespace reelkeep
