/*
 * Turns a request body into a JSON value or a ready-made rejection. The content type is checked
 * first, then the body is read within the limit, then parsed, and the first step to fail decides
 * the answer. Callers test `value` before using it, because `rejection` has a meaning only when
 * `value` is unset.
 */
#include "proxy/http/json_body.hpp"

#include <fmt/format.h>

#include "proxy/runtime/runtime.hpp"

namespace reelkeep {

bool is_json_content_type(std::string_view ct) {
  auto semi = ct.find(';');
  auto mime = ct.substr(0, semi);
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = mime.substr(0, slash);
  auto subtype = mime.substr(slash + 1);
  if (!ascii_iequals(type, "application")) return false;
  if (ascii_iequals(subtype, "json")) return true;
  // "application/ld+json; charset=utf-8" leaves the subtype "ld+json", whose last five characters
  // match. A bare "+json" is refused, as something must precede the suffix.
  return subtype.size() > 5 && ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::string json_error_text(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

Response json_shape_rejection(std::string_view what) {
  return text_response(
      422, fmt::format("Failed to deserialize the JSON body into the target type: {}", what));
}

asio::awaitable<nlohmann::json> parse_json(const std::string& text) {
  if (text.size() <= JSON_ON_LOOP_LIMIT) co_return nlohmann::json::parse(text);
  // The lambda refers to `text` instead of copying it. A text of 65,536 bytes is still parsed
  // above; one byte more comes here.
  co_return co_await run_blocking([&text] { return nlohmann::json::parse(text); });
}

asio::awaitable<JsonBody> read_json_body(Request& req) {
  JsonBody out;
  auto ct = req.header("Content-Type");
  // A missing header is refused like a wrong one, before any of the body is read.
  if (!ct || !is_json_content_type(*ct)) {
    out.rejection = text_response(415, "Expected request with `Content-Type: application/json`");
    co_return out;
  }
  auto body = co_await req.read_body(BODY_LIMIT);
  if (!body.ok()) {
    const unsigned status = body.status == BodyRead::Status::too_large ? 413 : 400;
    out.rejection =
        text_response(status, fmt::format("Failed to buffer the request body: {}", body.error));
    co_return out;
  }
  try {
    out.value = co_await parse_json(body.data);
  } catch (const nlohmann::json::exception& e) {
    // Malformed text, and well-formed text the parser cannot hold (a number beyond the range
    // of a double: "number overflow").
    out.rejection = text_response(
        400, fmt::format("Failed to parse the request body as JSON: {}", json_error_text(e)));
  }
  co_return out;
}

}  // namespace reelkeep
