/*
 * Serves search history, bookmarks and video marks as a small JSON API over the store functions. A
 * request's body is read first, then its path and method pick one branch; fields are pulled
 * leniently from the parsed JSON, one store call goes through run_blocking, and its result becomes
 * the response. History ids stay text, while bookmark and video mark ids must parse as integers.
 * JSON for the collection POSTs is parsed before the branches, which rely on it being there.
 */
#include "proxy/local_api/local_api.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/history.hpp"
#include "db/marks.hpp"
#include "proxy/http/json_body.hpp"
#include "proxy/runtime/runtime.hpp"

namespace reelkeep {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Collection paths are compared whole and item prefixes end in a slash, so one path can't match
// both kinds. The item prefix for marks is singular, unlike its collection.
constexpr std::string_view HISTORY_PATH = "/api/v1/search-history";
constexpr std::string_view HISTORY_ITEM_PREFIX = "/api/v1/search-history/";
constexpr std::string_view BOOKMARKS_PATH = "/api/v1/bookmarks";
constexpr std::string_view BOOKMARK_ITEM_PREFIX = "/api/v1/bookmarks/";
constexpr std::string_view VIDEO_MARKS_PATH = "/api/v1/video-marks";
constexpr std::string_view VIDEO_MARK_ITEM_PREFIX = "/api/v1/video-mark/";

Response not_found() {
  return text_response(404, "Not found");
}

// Keeps the key in the output with a JSON null, so clients see the same set of keys for every row.
ordered_json nullable(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json nullable(const std::optional<std::int64_t>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// ordered_json keeps insertion order, so the assignments below fix the order of keys in the
// response.
ordered_json to_json(const HistoryItem& item) {
  ordered_json out;
  out["id"] = item.id;
  out["query"] = item.query;
  out["title"] = item.title;
  out["chat_state"] = nullable(item.chat_state);
  out["mode"] = nullable(item.mode);
  out["pinned"] = item.pinned;
  out["created_at"] = nullable(item.created_at);
  out["updated_at"] = nullable(item.updated_at);
  return out;
}

ordered_json to_json(const BookmarkItem& item) {
  ordered_json out;
  out["id"] = item.id;
  out["label"] = item.label;
  out["history_id"] = nullable(item.history_id);
  out["created_at"] = nullable(item.created_at);
  return out;
}

ordered_json to_json(const VideoMark& mark) {
  ordered_json out;
  out["id"] = mark.id;
  out["file_uuid"] = mark.file_uuid;
  out["tag"] = mark.tag;
  out["start_frame"] = mark.start_frame;
  out["end_frame"] = nullable(mark.end_frame);
  out["note"] = nullable(mark.note);
  out["created_at"] = nullable(mark.created_at);
  return out;
}

// An empty vector gives [] rather than null, because the value starts as an array. The element
// overloads must be declared above this template: they sit in an unnamed namespace, where
// argument-dependent lookup would not find later ones.
template <class T>
ordered_json to_json(const std::vector<T>& items) {
  auto out = ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// The outcome of a store operation as an answer: 500 with its error text, or 200 JSON.
template <class T>
Response answer(const DbResult<T>& result) {
  if (!result) return text_response(500, result.error());
  return json_response(200, to_json(*result));
}

Response answer(const DbStatus& result) {
  if (!result) return text_response(500, result.error());
  return json_text_response(200, R"({"success":true})");
}

// Lenient field readers: a missing field, or one of another type, reads as nothing.
const json* field(const json& body, std::string_view name) {
  // Arrays, strings and other non-object bodies count as having no fields. The pointer returned
  // below points into `body`, so it is good only while `body` lives unchanged.
  if (!body.is_object()) return nullptr;
  auto it = body.find(name);
  return it == body.end() ? nullptr : &*it;
}

// An empty string counts as present, while JSON null reads as nothing.
std::optional<std::string> string_field(const json& body, std::string_view name) {
  const json* value = field(body, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int64_t> integer_field(const json& body, std::string_view name) {
  const json* value = field(body, name);
  if (value == nullptr) return std::nullopt;
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // too, so this test must come first. Otherwise 9223372036854775808 would wrap to a negative
  // number; here it reads as nothing. Negative numbers take the signed branch below, and 12.0 is a
  // float, so it is refused.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// Only true and false count; 1 or "true" reads as nothing.
std::optional<bool> bool_field(const json& body, std::string_view name) {
  const json* value = field(body, name);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

}  // namespace

// An id in a path: an optional sign, then one or more decimal digits and nothing else, within
// the signed 64-bit range.
std::optional<std::int64_t> parse_path_id(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Checking digits after removing one sign rejects "+-7", which from_chars would otherwise accept
  // as -7 once the plus is gone. "+7" gives 7, "-7" gives -7, and "7a" or a lone sign gives
  // nothing.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a '-' but no '+'.
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Digits alone don't guarantee a fit: 9223372036854775808 is one past the maximum and fails here
  // with a range error.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// The raw value of the first "&"-separated pair named `name`; empty when there is none.
std::string query_value(std::string_view query, std::string_view name) {
  // Each pass looks at one pair and then drops it with its "&". For "a=1&file_uuid=x=y" the second
  // pass returns "x=y", since only the first "=" splits. A bare "file_uuid" also matches and ends
  // the search with an empty value, even if a later pair has one. Nothing is percent-decoded.
  while (true) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

namespace {

// The jobs handed to run_blocking capture by reference: the awaiting frame outlives them, and
// GCC 12 mis-copies closures with non-trivial by-value captures written inside a co_await.

asio::awaitable<Response> save_history(const json& body) {
  auto id = string_field(body, "id").value_or("");
  auto query = string_field(body, "query").value_or("");
  // Falls back to the query only when the title is missing or not a string: {"query":"cats"} gets
  // the title "cats", but an explicit "" is kept. `query` must therefore be read first.
  auto title = string_field(body, "title").value_or(query);
  auto chat_state = string_field(body, "chat_state");
  auto mode = string_field(body, "mode");
  co_return answer(co_await run_blocking(
      [&] { return save_search_history(id, query, title, chat_state, mode); }));
}

asio::awaitable<Response> save_mark(const json& body) {
  auto file_uuid = string_field(body, "file_uuid").value_or("");
  auto tag = string_field(body, "tag").value_or("default");
  // A missing or unusable start, such as 12.5 or "12", becomes 0, whereas an unusable end frame
  // stays absent and is passed on as such.
  auto start_frame = integer_field(body, "start_frame").value_or(0);
  auto end_frame = integer_field(body, "end_frame");
  auto note = string_field(body, "note");
  co_return answer(co_await run_blocking(
      [&] { return save_video_mark(file_uuid, tag, start_frame, end_frame, note); }));
}

}  // namespace

// A known path with an unsupported method gets 404, the same as an unknown path. `req` is held by
// reference and must outlive the coroutine.
asio::awaitable<Response> handle_local_api(Request& req) {
  const std::string path(req.path());
  const std::string query(req.query());
  // Runs before routing, so the limit and the failed-read answer apply to every method and path.
  auto read = co_await req.read_body(LOCAL_API_BODY_LIMIT);
  // A body cut short is neither parsed nor stored.
  if (read.status == BodyRead::Status::failed) co_return text_response(400, "Bad request");
  // Any other unsuccessful read leaves an empty text. Routes that need JSON pass it to parse_json;
  // GET and DELETE ignore it.
  const std::string body = read.ok() ? std::move(read.data) : std::string();
  const auto method = req.method();
  const bool is_get = method == http::verb::get;
  const bool is_post = method == http::verb::post;

  // POST bodies must be JSON; the error names the parser's complaint.
  std::optional<json> post_body;
  // These paths must match the POST branches below, which dereference `post_body` without
  // checking. A new POST route that uses it has to be added here too.
  if (is_post && (path == HISTORY_PATH || path == BOOKMARKS_PATH || path == VIDEO_MARKS_PATH)) {
    try {
      post_body = co_await parse_json(body);
    } catch (const json::exception& e) {
      co_return text_response(400, fmt::format("Invalid JSON: {}", json_error_text(e)));
    }
  }

  if (path == HISTORY_PATH) {
    if (is_get) co_return answer(co_await run_blocking([&] { return get_search_history(30); }));
    if (is_post) co_return co_await save_history(*post_body);
    co_return not_found();
  }

  if (path.starts_with(HISTORY_ITEM_PREFIX)) {
    const std::string rest = path.substr(HISTORY_ITEM_PREFIX.size());
    // Tested before the suffixes, so DELETE takes the whole remainder as the id: "abc/pin" is an
    // id here, not an action.
    if (method == http::verb::delete_) {
      co_return answer(co_await run_blocking([&] { return delete_search_history(rest); }));
    }
    if (method != http::verb::patch) co_return not_found();
    std::string_view suffix;
    if (rest.size() >= 7 && rest.ends_with("/rename")) {
      suffix = "/rename";
    } else if (rest.size() >= 4 && rest.ends_with("/pin")) {
      suffix = "/pin";
    } else {
      co_return not_found();
    }
    // "abc/rename" has 10 characters, so cutting the 7 of the suffix leaves "abc".
    const std::string id = rest.substr(0, rest.size() - suffix.size());
    json patch;
    try {
      // Parsed only once the suffix is known, so an unknown action answers 404 whatever its body
      // holds.
      patch = co_await parse_json(body);
    } catch (const json::exception&) {
      co_return text_response(400, "Invalid JSON");
    }
    if (suffix == "/rename") {
      auto title = string_field(patch, "title").value_or("");
      co_return answer(co_await run_blocking([&] { return rename_search_history(id, title); }));
    }
    // A missing or non-boolean value means false, so a PATCH with {} unpins the item.
    const bool pinned = bool_field(patch, "pinned").value_or(false);
    co_return answer(co_await run_blocking([&] { return pin_search_history(id, pinned); }));
  }

  if (path == BOOKMARKS_PATH) {
    if (is_get) co_return answer(co_await run_blocking([&] { return get_bookmarks(); }));
    if (is_post) {
      auto label = string_field(*post_body, "label").value_or("");
      // Left optional, so a bookmark without a history entry stays distinct from one with an empty
      // id.
      auto history_id = string_field(*post_body, "history_id");
      co_return answer(co_await run_blocking([&] { return save_bookmark(label, history_id); }));
    }
    co_return not_found();
  }

  if (path.starts_with(BOOKMARK_ITEM_PREFIX) && method == http::verb::delete_) {
    // An id that is not a number, as in "12abc", answers 404 without reaching the store.
    auto id = parse_path_id(std::string_view(path).substr(BOOKMARK_ITEM_PREFIX.size()));
    if (!id) co_return not_found();
    co_return answer(co_await run_blocking([&] { return delete_bookmark(*id); }));
  }

  if (path == VIDEO_MARKS_PATH) {
    if (is_get) {
      // With no such parameter the store is asked with an empty string; the request is not
      // refused.
      auto file_uuid = query_value(query, "file_uuid");
      co_return answer(co_await run_blocking([&] { return get_video_marks(file_uuid); }));
    }
    if (is_post) co_return co_await save_mark(*post_body);
    co_return not_found();
  }

  if (path.starts_with(VIDEO_MARK_ITEM_PREFIX) && method == http::verb::delete_) {
    auto id = parse_path_id(std::string_view(path).substr(VIDEO_MARK_ITEM_PREFIX.size()));
    if (!id) co_return not_found();
    co_return answer(co_await run_blocking([&] { return delete_video_mark(*id); }));
  }

  // Also reached by bookmark and video mark item paths with a method other than DELETE, since
  // those branches test the method in their condition.
  co_return not_found();
}

}  // namespace reelkeep
