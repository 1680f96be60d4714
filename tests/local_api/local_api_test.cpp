/*
 * Drives handle_local_api directly, with no socket, and checks both the reply and the rows it
 * leaves behind. A test builds a request, runs the handler's coroutine to its end, compares
 * status, content type and body, and often reads the tables again through a raw database handle.
 * Several tests count or list whole tables, so they depend on the fixture starting each of them
 * with an empty store. Two tests leave this pattern: one points the store at an unusable
 * directory, and the last runs many requests at once on a shared event loop.
 */
#include "proxy/local_api/local_api.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "db/database.hpp"
#include "db/temp_store.hpp"
#include "support/run_coro.hpp"

namespace reelkeep {
namespace {

using test::RawDb;
using test::run_coro;
using test::TempStore;

// Leaving body out means set_body is not called at all, which is a different request from one with
// an empty string as its body. Both forms are tested below.
Request make_request(http::verb verb, const std::string& target,
                     std::optional<std::string> body = std::nullopt) {
  Request req(verb, std::string(http::to_string(verb)), target, {});
  if (body) req.set_body(*body);
  return req;
}

// Blocks until the handler has answered. The request is a named local, so it stays alive for the
// whole run of the coroutine.
Response call(http::verb verb, const std::string& target,
              std::optional<std::string> body = std::nullopt) {
  auto req = make_request(verb, target, std::move(body));
  return run_coro(handle_local_api(req));
}

class LocalApi : public test::StoreTest {
 protected:
  // Compares the exact text, so a change in spacing or an extra key in the reply fails too.
  static void expect_success(const Response& r) {
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.headers[http::field::content_type], "application/json");
    EXPECT_EQ(r.body, R"({"success":true})");
  }
};

// Verb and path must both fit a route. A near miss gets the same plain 404, whichever of the two
// is wrong.
TEST_F(LocalApi, UnknownMethodsAndPathsAreNotFound) {
  using V = http::verb;
  // Among the bookmark ids, 1%32 would decode to 12, so its 404 shows that the path is matched
  // undecoded. 9223372036854775808 is 2^63, one more than a signed 64-bit id can hold. A lone
  // sign, two signs, a leading space and trailing letters are refused as well.
  const std::pair<V, const char*> cases[] = {
      {V::get, "/api/v1/search-history/"},
      {V::post, "/api/v1/search-history/"},
      {V::put, "/api/v1/search-history"},
      {V::head, "/api/v1/search-history"},
      {V::patch, "/api/v1/search-history"},
      {V::patch, "/api/v1/search-history/a1"},
      {V::patch, "/api/v1/search-history/a1/star"},
      {V::get, "/api/v1/search-history/a1"},
      {V::get, "/api/v1/bookmarks/"},
      {V::put, "/api/v1/bookmarks/1"},
      {V::delete_, "/api/v1/bookmarks/12a"},
      {V::delete_, "/api/v1/bookmarks/1%32"},
      {V::delete_, "/api/v1/bookmarks/"},
      {V::delete_, "/api/v1/bookmarks/+"},
      {V::delete_, "/api/v1/bookmarks/ 1"},
      {V::delete_, "/api/v1/bookmarks/+-1"},
      {V::delete_, "/api/v1/bookmarks/9223372036854775808"},
      {V::delete_, "/api/v1/video-marks/5"},
      {V::get, "/api/v1/video-mark/5"},
      {V::delete_, "/api/v1/video-mark/x"},
      {V::get, "/api/v1/Bookmarks"},
  };
  for (const auto& [verb, target] : cases) {
    SCOPED_TRACE(std::string(http::to_string(verb)) + " " + target);
    // The body is valid JSON, so a 404 here can only be about the route and not about the content.
    auto r = call(verb, target, "{}");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "Not found");
    EXPECT_EQ(r.headers[http::field::content_type], TEXT_PLAIN);
  }
}

TEST_F(LocalApi, SaveAndReadSearchHistory) {
  // No title is sent, and the reply below shows the query text "cats" standing in for it.
  auto saved = call(http::verb::post, "/api/v1/search-history", R"({"id":"a1","query":"cats"})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(saved.headers[http::field::content_type], "application/json");
  auto item = nlohmann::ordered_json::parse(saved.body);
  // The timestamp depends on the clock, so it is taken from the reply and put back into the
  // expected text. The rest of the body, key order included, is still compared exactly.
  const std::string updated_at = item["updated_at"];
  EXPECT_EQ(saved.body, R"({"id":"a1","query":"cats","title":"cats","chat_state":null,)"
                        R"("mode":"keyword","pinned":false,"created_at":null,"updated_at":")" +
                            updated_at + "\"}");

  // Fields of another type take their defaults.
  ASSERT_EQ(call(http::verb::post, "/api/v1/search-history",
                 R"({"id":"a2","query":7,"title":"T","chat_state":"{}","mode":"semantic"})")
                .status,
            200u);
  auto list = call(http::verb::get, "/api/v1/search-history");
  ASSERT_EQ(list.status, 200u);
  auto items = nlohmann::json::parse(list.body);
  ASSERT_EQ(items.size(), 2u);
  // A set is used because this test makes no claim about the order of the list.
  std::set<std::string> ids;
  for (const auto& i : items) ids.insert(i["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"a1", "a2"}));
  // In SQL, joining NULL with || gives NULL. The empty part before the first bar therefore proves
  // that the numeric query 7 was stored as an empty string and not as NULL.
  EXPECT_EQ(db().value("SELECT query || '|' || title || '|' || chat_state || '|' || mode "
                       "FROM search_history WHERE id = 'a2'"),
            "|T|{}|semantic");

  // Saving again reports the stored pin.
  expect_success(call(http::verb::patch, "/api/v1/search-history/a1/pin", R"({"pinned":true})"));
  // The second save uses the same id with a new query and says nothing of the pin, so the true in
  // the reply must come from the row pinned just before.
  auto again = call(http::verb::post, "/api/v1/search-history", R"({"id":"a1","query":"dogs"})");
  EXPECT_EQ(nlohmann::json::parse(again.body)["pinned"], true);
}

// The order matters for the first check: it reads search_history without a WHERE clause, so it
// must run while the "[]" row is the only one.
TEST_F(LocalApi, SearchHistoryBodyRules) {
  // Valid JSON that is not an object reads as all defaults.
  auto array = call(http::verb::post, "/api/v1/search-history", "[]");
  ASSERT_EQ(array.status, 200u);
  // The brackets make three empty strings visible as "[]". A NULL in id, query or title would turn
  // the whole expression into NULL.
  EXPECT_EQ(db().value("SELECT '[' || id || query || title || ']' FROM search_history"), "[]");

  auto bad = call(http::verb::post, "/api/v1/search-history", "{");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_TRUE(bad.body.starts_with("Invalid JSON: ")) << bad.body;
  // An empty body is not taken as "{}": it fails to parse and gives 400, and so does the request
  // below that has no body at all.
  auto empty = call(http::verb::post, "/api/v1/bookmarks", "");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_TRUE(empty.body.starts_with("Invalid JSON: ")) << empty.body;
  auto no_body = call(http::verb::post, "/api/v1/video-marks");
  EXPECT_EQ(no_body.status, 400u);
  // An over-long body counts as empty.
  auto huge = call(http::verb::post, "/api/v1/bookmarks",
                   R"({"label":")" + std::string(LOCAL_API_BODY_LIMIT, 'x') + "\"}");
  EXPECT_EQ(huge.status, 400u);
  EXPECT_TRUE(huge.body.starts_with("Invalid JSON: "));

  // Bodies over 64 KiB are parsed off the loop, with the same outcomes.
  const std::string long_query(100 * 1024, 'q');
  // The query is 102400 bytes long, above the 65536 at which parsing moves off the loop. A braced
  // list of pairs that start with strings becomes a JSON object.
  auto large = call(http::verb::post, "/api/v1/search-history",
                    nlohmann::json{{"id", "big"}, {"query", long_query}}.dump());
  ASSERT_EQ(large.status, 200u) << large.body;
  // The stored length is compared to show that nothing was cut on the way to the table.
  EXPECT_EQ(db().value("SELECT length(query) FROM search_history WHERE id = 'big'"),
            std::to_string(long_query.size()));
  // The string is never closed, so the parser has to run through the whole large body before it
  // can fail.
  auto large_bad = call(http::verb::post, "/api/v1/bookmarks", "{\"label\":\"" + long_query);
  EXPECT_EQ(large_bad.status, 400u);
  EXPECT_TRUE(large_bad.body.starts_with("Invalid JSON: ")) << large_bad.body;
  auto large_patch = call(http::verb::patch, "/api/v1/search-history/big/rename",
                          nlohmann::json{{"title", long_query}}.dump());
  EXPECT_EQ(large_patch.status, 200u);

  // PATCH answers a fixed text without the parser's message, unlike POST. No row a1 exists in this
  // test, so the body is judged whether or not the id is known.
  auto patch_bad = call(http::verb::patch, "/api/v1/search-history/a1/pin", "nope");
  EXPECT_EQ(patch_bad.status, 400u);
  EXPECT_EQ(patch_bad.body, "Invalid JSON");
}

// The routes take ids as raw text, so an id may hold a slash, end in the name of an action, or be
// empty.
TEST_F(LocalApi, PinRenameAndDeleteById) {
  for (const char* id : {"a1", "x/pin", ""}) {
    ASSERT_EQ(call(http::verb::post, "/api/v1/search-history",
                   nlohmann::json{{"id", id}, {"query", "q"}}.dump())
                  .status,
              200u);
  }
  // The id is pasted into the SQL as it is, so use this only with ids that hold no quote.
  auto pinned = [&](const std::string& id) {
    return db().value("SELECT pinned FROM search_history WHERE id = '" + id + "'");
  };
  expect_success(call(http::verb::patch, "/api/v1/search-history/a1/pin", R"({"pinned":true})"));
  EXPECT_EQ(pinned("a1"), "1");
  // 1 is not a boolean: it unpins.
  expect_success(call(http::verb::patch, "/api/v1/search-history/a1/pin", R"({"pinned":1})"));
  EXPECT_EQ(pinned("a1"), "0");
  // Nothing stands between the two slashes, which addresses the row whose id is the empty string.
  expect_success(call(http::verb::patch, "/api/v1/search-history//pin", R"({"pinned":true})"));
  EXPECT_EQ(pinned(""), "1");

  // Only the last segment is the action. From x/pin/rename the id is x/pin; cutting at the first
  // slash would have looked for a row x.
  expect_success(
      call(http::verb::patch, "/api/v1/search-history/x/pin/rename", R"({"title":"renamed"})"));
  EXPECT_EQ(db().value("SELECT title FROM search_history WHERE id = 'x/pin'"), "renamed");
  // A missing title is written as an empty string; it does not leave the old title in place.
  expect_success(call(http::verb::patch, "/api/v1/search-history/a1/rename", "{}"));
  EXPECT_EQ(db().value("SELECT '[' || title || ']' FROM search_history WHERE id = 'a1'"), "[]");

  // For DELETE the whole rest of the path is the id, so this removes the row x/pin and does not
  // read "pin" as an action.
  expect_success(call(http::verb::delete_, "/api/v1/search-history/x/pin"));
  // An id that matches no row still reports success, here and for the pin request at the end of
  // this test.
  expect_success(call(http::verb::delete_, "/api/v1/search-history/missing"));
  EXPECT_EQ(db().column("SELECT id FROM search_history ORDER BY id"),
            (std::vector<std::string>{"", "a1"}));
  expect_success(call(http::verb::patch, "/api/v1/search-history/missing/pin", "{}"));
}

// Bookmark ids are signed integers in the path, unlike the free-text ids of the search history.
TEST_F(LocalApi, BookmarksAndSignedIds) {
  auto saved = call(http::verb::post, "/api/v1/bookmarks", R"({"label":"L","history_id":"h1"})");
  ASSERT_EQ(saved.status, 200u);
  auto item = nlohmann::json::parse(saved.body);
  // Doubled braces are how fmt writes a literal one. The reply to a save has a null created_at,
  // although the list read at the end of this test returns a string for it.
  EXPECT_EQ(saved.body,
            fmt::format(R"({{"id":{},"label":"L","history_id":"h1","created_at":null}})",
                        item["id"].get<std::int64_t>()));
  // A number is no valid history_id and becomes null, while the absent label becomes an empty
  // string.
  auto defaults = call(http::verb::post, "/api/v1/bookmarks", R"({"history_id":5})");
  EXPECT_TRUE(defaults.body.find(R"("label":"","history_id":null)") != std::string::npos)
      << defaults.body;

  // The rows are planted directly so that their ids are known in advance, including a negative
  // one.
  db().exec("INSERT INTO bookmarks (id, label) VALUES (12, 'twelve'), (-3, 'minus')");
  // One leading plus is accepted, so +12 deletes row 12; the 404 cases above refuse "+" and "+-1".
  expect_success(call(http::verb::delete_, "/api/v1/bookmarks/+12"));
  expect_success(call(http::verb::delete_, "/api/v1/bookmarks/-3"));
  expect_success(call(http::verb::delete_, "/api/v1/bookmarks/999999"));
  EXPECT_EQ(db().value("SELECT count(*) FROM bookmarks WHERE id IN (12, -3)"), "0");

  auto list = nlohmann::json::parse(call(http::verb::get, "/api/v1/bookmarks").body);
  // The two rows left are the ones saved through the API; both planted rows are gone.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0]["created_at"].is_string());
}

TEST_F(LocalApi, VideoMarks) {
  // 12.0 is a floating-point number, so start_frame falls back to 0. The end_frame is 2^63, past
  // the signed 64-bit range, and becomes null. The absent tag becomes "default".
  auto saved = call(http::verb::post, "/api/v1/video-marks",
                    R"({"file_uuid":"f","start_frame":12.0,"end_frame":9223372036854775808})");
  ASSERT_EQ(saved.status, 200u);
  auto mark = nlohmann::json::parse(saved.body);
  EXPECT_EQ(saved.body, fmt::format(R"({{"id":{},"file_uuid":"f","tag":"default","start_frame":0,)"
                                    R"("end_frame":null,"note":null,"created_at":null}})",
                                    mark["id"].get<std::int64_t>()));
  ASSERT_EQ(call(http::verb::post, "/api/v1/video-marks",
                 R"({"file_uuid":"ab%2Dc","tag":"t","start_frame":-4,"end_frame":7,"note":"n"})")
                .status,
            200u);
  ASSERT_EQ(call(http::verb::post, "/api/v1/video-marks", R"({"file_uuid":"ab-c","start_frame":1})")
                .status,
            200u);

  // The query value is compared undecoded. It finds the mark saved as ab%2Dc, with start_frame -4;
  // decoding it to ab-c would have returned the mark with start_frame 1. The unrelated parameter
  // in front is skipped.
  auto literal = call(http::verb::get, "/api/v1/video-marks?foo=1&file_uuid=ab%2Dc");
  ASSERT_EQ(literal.status, 200u);
  auto marks = nlohmann::json::parse(literal.body);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0]["start_frame"], -4);
  EXPECT_EQ(marks[0]["end_frame"], 7);
  EXPECT_EQ(marks[0]["note"], "n");
  EXPECT_TRUE(marks[0]["created_at"].is_string());

  // Without file_uuid the answer is an empty list, not a list of all marks. The name must match in
  // full, so file_uuidx counts as absent.
  EXPECT_EQ(call(http::verb::get, "/api/v1/video-marks").body, "[]");
  EXPECT_EQ(call(http::verb::get, "/api/v1/video-marks?file_uuidx=f").body, "[]");
  EXPECT_EQ(
      nlohmann::json::parse(call(http::verb::get, "/api/v1/video-marks?file_uuid=f").body).size(),
      1u);

  // Deleting uses the singular video-mark path, while saving and listing use the plural one.
  expect_success(call(http::verb::delete_,
                      fmt::format("/api/v1/video-mark/{}", mark["id"].get<std::int64_t>())));
  EXPECT_EQ(call(http::verb::get, "/api/v1/video-marks?file_uuid=f").body, "[]");
}

// Uses no store fixture, because the point is a data directory that cannot be created: its parent
// is a plain file.
TEST(LocalApiStore, DatabaseFailureIs500WithItsText) {
  TempStore base;
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before the request needs it.
  std::ofstream(base.root() / "plain-file") << "x";
  ScopedEnv env({{"REELKEEP_DATA_DIR", (base.root() / "plain-file/data").string()}});
  auto r = call(http::verb::post, "/api/v1/bookmarks", R"({"label":"x"})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.headers[http::field::content_type], TEXT_PLAIN);
  EXPECT_TRUE(r.body.starts_with("Failed to open db: ")) << r.body;
}

// Many requests writing at once: every one succeeds and every row arrives.
TEST_F(LocalApi, ConcurrentWritersLoseNothing) {
  constexpr int kEach = 40;
  asio::io_context ioc;
  // Three posts in each of 40 rounds plus a read in the 20 even ones make 140 slots. The vector
  // must keep this size, since coroutines on other threads write into its elements.
  std::vector<Response> responses(3 * kEach + 20);
  std::size_t next_slot = 0;
  // The slot number is taken here on the calling thread, before the loop runs, so next_slot needs
  // no lock.
  auto spawn = [&](http::verb verb, std::string target, std::optional<std::string> body) {
    const auto slot = next_slot++;
    asio::co_spawn(
        ioc,
        [&, slot, verb, target = std::move(target),
         body = std::move(body)]() -> asio::awaitable<void> {
          auto req = make_request(verb, target, body);
          // Each coroutine writes only its own element, and the elements are read after the
          // threads are joined, so no lock is needed here either.
          responses[slot] = co_await handle_local_api(req);
        },
        [](std::exception_ptr e) {
          // The exception leaves through ioc.run() on a plain thread, which ends the process, so a
          // throwing handler cannot go unnoticed.
          if (e) std::rethrow_exception(e);
        });
  };
  // The labels b0 to b39 and the start frames 0 to 39 are distinct, so a lost row shows in the
  // counts below. The history ids repeat after 30, so h0 to h9 are saved twice.
  for (int i = 0; i < kEach; ++i) {
    spawn(http::verb::post, "/api/v1/bookmarks", fmt::format(R"({{"label":"b{}"}})", i));
    spawn(http::verb::post, "/api/v1/video-marks",
          fmt::format(R"({{"file_uuid":"f","start_frame":{}}})", i));
    // Within the bound of 30, so nothing is trimmed.
    spawn(http::verb::post, "/api/v1/search-history",
          fmt::format(R"({{"id":"h{}","query":"q"}})", i % 30));
    if (i % 2 == 0) spawn(http::verb::get, "/api/v1/search-history", std::nullopt);
  }
  // Several threads run the loop, as in the server.
  std::vector<std::thread> threads;
  // The work is queued before the threads start. run() returns once none is left, so joining the
  // threads waits for the coroutines to finish.
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();

  for (std::size_t i = 0; i < next_slot; ++i) {
    EXPECT_EQ(responses[i].status, 200u) << responses[i].body;
  }
  RawDb raw = db();
  EXPECT_EQ(raw.value("SELECT count(*) FROM bookmarks"), std::to_string(kEach));
  EXPECT_EQ(raw.value("SELECT count(DISTINCT label) FROM bookmarks"), std::to_string(kEach));
  EXPECT_EQ(raw.value("SELECT count(DISTINCT start_frame) FROM video_marks"),
            std::to_string(kEach));
  EXPECT_EQ(raw.value("SELECT count(*) FROM search_history"), "30");

  // Each answer names its own row.
  std::set<std::int64_t> bookmark_ids;
  // Of the replies collected here only the one for a bookmark has a label. The history reads
  // answer with arrays, hence the is_object test first.
  for (std::size_t i = 0; i < next_slot; ++i) {
    auto j = nlohmann::json::parse(responses[i].body);
    if (j.is_object() && j.contains("label")) bookmark_ids.insert(j["id"].get<std::int64_t>());
  }
  // If a reply picked up the id of a row that another writer had just added, two replies would
  // share an id and the set would be smaller than 40.
  EXPECT_EQ(bookmark_ids.size(), static_cast<std::size_t>(kEach));
  // The io_context outlives the pool threads' last wake-up calls on it.
  wait_for_blocking_tasks(std::chrono::seconds(10));
}

}  // namespace
}  // namespace reelkeep
