/*
 * Exercises bookmarks and video marks against a real SQLite file, and the failure path they share
 * with the search history calls. The fixture tests save, read and delete through the functions
 * under test, while db() opens a raw connection of its own to the same file to arrange or inspect
 * rows. The last test needs no initialised store, only a data directory that cannot be created.
 */
#include "db/marks.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "db/database.hpp"
#include "db/history.hpp"
#include "db/temp_store.hpp"

namespace reelkeep {
namespace {

using test::RawDb;
using test::TempStore;

class Marks : public test::StoreTest {
 protected:
};

TEST_F(Marks, BookmarksSaveReadDelete) {
  auto first = save_bookmark("first", std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->label, "first");
  EXPECT_EQ(first->history_id, std::nullopt);
  EXPECT_EQ(first->created_at, std::nullopt);
  auto second = save_bookmark("second", "h1");
  ASSERT_TRUE(second.ok());
  EXPECT_GT(second->id, first->id);
  EXPECT_EQ(second->history_id, "h1");
  // Asks the table itself: coalesce tells a real NULL from a stored empty string, which would come
  // back as "".
  EXPECT_EQ(db().value("SELECT coalesce(history_id, 'NULL') FROM bookmarks WHERE label = 'first'"),
            "NULL");

  // Times set a day apart make the expected order, newest first, independent of how quickly the
  // two saves ran.
  db().exec("UPDATE bookmarks SET created_at = '2024-01-01 00:00:00' WHERE label = 'first'");
  db().exec("UPDATE bookmarks SET created_at = '2024-01-02 00:00:00' WHERE label = 'second'");
  auto all = get_bookmarks();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].label, "second");
  EXPECT_EQ((*all)[0].created_at, "2024-01-02 00:00:00");
  EXPECT_EQ((*all)[1].history_id, std::nullopt);

  EXPECT_TRUE(delete_bookmark(999999).ok());
  ASSERT_TRUE(delete_bookmark(second->id).ok());
  // Ids of deleted rows are never handed out again.
  auto third = save_bookmark("third", std::nullopt);
  ASSERT_TRUE(third.ok());
  // The deleted row held the largest id, the case where a plain SQLite rowid is reused: after 1
  // and 2, deleting 2 would give 2 again.
  EXPECT_GT(third->id, second->id);
  EXPECT_EQ(get_bookmarks()->size(), 2u);
}

TEST_F(Marks, VideoMarksByFileInFrameOrder) {
  for (std::int64_t start : {30, 10, 20}) {
    auto mark = save_video_mark("f1", "tag", start,
                                start == 10 ? std::optional<std::int64_t>(15) : std::nullopt,
                                start == 20 ? std::optional<std::string>("n") : std::nullopt);
    ASSERT_TRUE(mark.ok()) << mark.error();
    EXPECT_EQ(mark->created_at, std::nullopt);
  }
  // Differs from "f1" only in case; a case-blind match would put its frame 5 at the front of the
  // list.
  ASSERT_TRUE(save_video_mark("F1", "tag", 5, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(save_video_mark("f2", "tag", 1, std::nullopt, std::nullopt).ok());
  // Text in end_frame makes this row unreadable as a mark. Its start, 25, would fall between 20
  // and 30, so the list below shows that it is left out without failing the read.
  db().exec(
      "INSERT INTO video_marks (file_uuid, tag, start_frame, end_frame) "
      "VALUES ('f1', 'bad', 25, 'not a frame')");

  auto marks = get_video_marks("f1");
  ASSERT_TRUE(marks.ok()) << marks.error();
  std::vector<std::int64_t> starts;
  for (const auto& m : *marks) starts.push_back(m.start_frame);
  EXPECT_EQ(starts, (std::vector<std::int64_t>{10, 20, 30}));
  EXPECT_EQ((*marks)[0].end_frame, 15);
  EXPECT_EQ((*marks)[1].end_frame, std::nullopt);
  EXPECT_EQ((*marks)[1].note, "n");
  EXPECT_TRUE((*marks)[0].created_at.has_value());
  EXPECT_TRUE(get_video_marks("nope")->empty());

  ASSERT_TRUE(delete_video_mark((*marks)[0].id).ok());
  EXPECT_TRUE(delete_video_mark(999999).ok());
  EXPECT_EQ(get_video_marks("f1")->size(), 2u);
}

TEST(StoreErrors, EveryOperationReportsAnUnopenableFile) {
  TempStore base;
  std::ofstream(base.root() / "plain-file") << "x";
  // No directory can exist beneath a regular file, so opening fails whatever the user's
  // permissions.
  ScopedEnv env({{"REELKEEP_DATA_DIR", (base.root() / "plain-file/data").string()}});
  const std::string errors[] = {
      get_bookmarks().error(),
      save_bookmark("l", std::nullopt).error(),
      delete_bookmark(1).error(),
      get_video_marks("f").error(),
      save_video_mark("f", "t", 0, std::nullopt, std::nullopt).error(),
      delete_video_mark(1).error(),
      get_search_history(std::nullopt).error(),
      save_search_history("i", "q", "t", std::nullopt, std::nullopt).error(),
      pin_search_history("i", true).error(),
      rename_search_history("i", "t").error(),
      delete_search_history("i").error(),
  };
  for (const auto& error : errors) EXPECT_TRUE(error.starts_with("Failed to open db: ")) << error;
}

}  // namespace
}  // namespace reelkeep
