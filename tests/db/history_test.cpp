/*
 * Exercises saving, listing, pinning, renaming and deleting search history, then reads the table
 * with plain SQL to see what was really stored. Listing order and trimming both depend on
 * updated_at, which is kept to the second, so the tests overwrite it with fixed times after
 * saving. That keeps the order independent of how fast the test runs.
 */
#include "db/history.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "db/database.hpp"
#include "db/temp_store.hpp"

namespace reelkeep {
namespace {

using test::RawDb;
using test::TempStore;

class SearchHistory : public test::StoreTest {
 protected:
  // Saves an entry and then stamps it with a chosen time, so that order does not depend on
  // the clock.
  void save_at(const std::string& id, const std::string& updated_at) {
    // Query and title derive from the id, so "a1" gets "q-a1" and "t-a1". A failed ASSERT leaves
    // only this helper, not the test that called it.
    ASSERT_TRUE(save_search_history(id, "q-" + id, "t-" + id, std::nullopt, std::nullopt).ok());
    db().exec("UPDATE search_history SET updated_at = '" + updated_at + "' WHERE id = '" + id +
              "'");
  }

  // Keeps the listed order, so comparing the result checks sorting as well as content. Without a
  // limit the default list is returned.
  std::vector<std::string> ids(std::optional<std::size_t> limit = std::nullopt) {
    auto items = get_search_history(limit);
    EXPECT_TRUE(items.ok()) << items.error();
    std::vector<std::string> out;
    for (const auto& item : *items) out.push_back(item.id);
    return out;
  }
};

TEST_F(SearchHistory, SavedItemAndStoredRow) {
  auto item = save_search_history("a1", "cats", "Cats", std::nullopt, std::nullopt);
  ASSERT_TRUE(item.ok()) << item.error();
  EXPECT_EQ(item->id, "a1");
  EXPECT_EQ(item->query, "cats");
  EXPECT_EQ(item->title, "Cats");
  EXPECT_EQ(item->chat_state, std::nullopt);
  // A missing mode is stored as "keyword", while a missing chat state stays null. The returned
  // item leaves created_at unset even though the row has one.
  EXPECT_EQ(item->mode, "keyword");
  EXPECT_FALSE(item->pinned);
  EXPECT_EQ(item->created_at, std::nullopt);
  ASSERT_TRUE(item->updated_at.has_value());
  EXPECT_TRUE(
      std::regex_match(*item->updated_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  // In SQL, joining NULL to a string gives NULL, so coalesce keeps a null chat state from blanking
  // the whole result.
  EXPECT_EQ(db().value("SELECT coalesce(chat_state, 'NULL') || '|' || mode || '|' || pinned || "
                       "'|' || updated_at FROM search_history"),
            "NULL|keyword|0|" + *item->updated_at);
  // created_at comes from SQLite's datetime('now') default, with a space and no zone, unlike the T
  // and Z form of updated_at.
  EXPECT_TRUE(std::regex_match(db().value("SELECT created_at FROM search_history"),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  auto with_state = save_search_history("a2", "q", "t", "{\"m\":1}", "semantic");
  ASSERT_TRUE(with_state.ok());
  EXPECT_EQ(with_state->chat_state, "{\"m\":1}");
  EXPECT_EQ(with_state->mode, "semantic");
}

// A second save keeps the pin and the creation time but replaces everything else. Absent values
// replace too: chat state "s" becomes NULL and mode "semantic" falls back to "keyword".
TEST_F(SearchHistory, SavingAnExistingIdUpdatesInPlace) {
  ASSERT_TRUE(save_search_history("a1", "old", "Old", "s", "semantic").ok());
  db().exec("UPDATE search_history SET pinned = 1, created_at = '2020-01-01 00:00:00'");

  auto item = save_search_history("a1", "new", "New", std::nullopt, std::nullopt);
  ASSERT_TRUE(item.ok()) << item.error();
  EXPECT_TRUE(item->pinned);
  EXPECT_EQ(item->created_at, std::nullopt);
  EXPECT_EQ(db().column("SELECT id || '|' || query || '|' || title || '|' || "
                        "coalesce(chat_state, 'NULL') || '|' || mode || '|' || pinned || '|' || "
                        "created_at FROM search_history"),
            std::vector<std::string>{"a1|new|New|NULL|keyword|1|2020-01-01 00:00:00"});
}

TEST_F(SearchHistory, OrderAndLimit) {
  save_at("old-pinned", "2020-01-01T00:00:00Z");
  save_at("new", "2024-01-03T00:00:00Z");
  save_at("newer-pinned", "2022-01-01T00:00:00Z");
  save_at("old", "2024-01-01T00:00:00Z");
  db().exec("UPDATE search_history SET pinned = 1 WHERE id LIKE '%pinned'");

  // Pinned entries come first, then the newest within each group: "newer-pinned" from 2022 stands
  // before "new" from 2024. The limit applies after sorting.
  EXPECT_EQ(ids(), (std::vector<std::string>{"newer-pinned", "old-pinned", "new", "old"}));
  EXPECT_EQ(ids(2), (std::vector<std::string>{"newer-pinned", "old-pinned"}));

  // Pinning stamps the time, so the entry leads its group.
  ASSERT_TRUE(pin_search_history("old", true).ok());
  EXPECT_EQ(ids().front(), "old");
  ASSERT_TRUE(pin_search_history("old", false).ok());
  // Unpinning stamps the time as well. Index 2 is the first place after the two pinned entries,
  // and "old" now stands there ahead of "new".
  EXPECT_EQ(ids()[2], "old");
}

TEST_F(SearchHistory, ListIsBoundedToThirty) {
  // Each save past the thirtieth drops the oldest entry: saving e30 removes e00, and e34 removes
  // e04, which leaves e05 to e34. The two-digit padding makes min(id) agree with the numeric
  // order.
  for (int i = 0; i < 35; ++i) {
    ASSERT_TRUE(
        save_search_history(fmt::format("e{:02}", i), "q", "t", std::nullopt, std::nullopt).ok());
    // Distinct times without waiting: the later save is the newer one.
    db().exec(
        fmt::format("UPDATE search_history SET updated_at = '2024-01-01T00:00:{:02}Z' "
                    "WHERE id = 'e{:02}'",
                    i, i));
  }
  EXPECT_EQ(db().value("SELECT count(*) FROM search_history"), "30");
  EXPECT_EQ(db().value("SELECT min(id) FROM search_history"), "e05");
  EXPECT_EQ(ids(100).size(), 30u);
  EXPECT_EQ(ids(5).size(), 5u);

  // Pins count toward the bound: with thirty pinned entries a new unpinned one is trimmed.
  db().exec("UPDATE search_history SET pinned = 1");
  // The save itself reports success although its entry is trimmed at once.
  ASSERT_TRUE(save_search_history("extra", "q", "t", std::nullopt, std::nullopt).ok());
  EXPECT_EQ(db().value("SELECT count(*) FROM search_history"), "30");
  EXPECT_EQ(db().value("SELECT count(*) FROM search_history WHERE id = 'extra'"), "0");
}

TEST_F(SearchHistory, PinRenameDeleteOfUnknownIdChangeNothing) {
  save_at("a1", "2024-01-01T00:00:00Z");
  ASSERT_TRUE(pin_search_history("missing", true).ok());
  ASSERT_TRUE(rename_search_history("missing", "x").ok());
  ASSERT_TRUE(delete_search_history("missing").ok());
  // The expected text is id "a1", title "t-a1", pinned "0" and the time, joined without
  // separators. An unknown id is a success, not an error.
  EXPECT_EQ(db().column("SELECT id || title || pinned || updated_at FROM search_history"),
            std::vector<std::string>{"a1t-a102024-01-01T00:00:00Z"});

  ASSERT_TRUE(rename_search_history("a1", "renamed").ok());
  EXPECT_EQ(db().value("SELECT title FROM search_history"), "renamed");
  ASSERT_TRUE(delete_search_history("a1").ok());
  EXPECT_EQ(db().value("SELECT count(*) FROM search_history"), "0");
}

TEST_F(SearchHistory, UnreadableRowsAreLeftOut) {
  save_at("good", "2024-01-01T00:00:00Z");
  // SQLite keeps a value that does not convert to the column's type, so 'yes' stays text in an
  // INTEGER column and a blob stays a blob. Such rows are skipped one by one; the listing still
  // succeeds with the rest.
  db().exec(
      "INSERT INTO search_history (id, query, title, pinned) VALUES "
      "('textpin', 'q', 't', 'yes'), ('blobquery', x'00ff', 't', 0), "
      "('nullpin', 'q', 't', NULL)");
  EXPECT_EQ(ids(), std::vector<std::string>{"good"});
}

}  // namespace
}  // namespace reelkeep
