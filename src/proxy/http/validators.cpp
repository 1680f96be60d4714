#include "proxy/http/validators.hpp"

namespace reelkeep {

namespace {

// The opaque part of an entity tag (quotes included), without its weakness prefix.
std::string_view opaque_tag(std::string_view tag) {
  if (tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/') tag.remove_prefix(2);
  return tag;
}

// Whether the list in one If-None-Match field names `opaque`. A member that is not a
// well-formed entity tag ends the reading of that field without a match.
bool list_matches(std::string_view list, std::string_view opaque) {
  std::size_t i = 0;
  const auto skip_separators = [&] {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
  };
  for (skip_separators(); i < list.size(); skip_separators()) {
    if (list[i] == '*') return true;
    const std::size_t start = i;
    if (list.compare(i, 2, "W/") == 0) i += 2;
    if (i >= list.size() || list[i] != '"') return false;
    const auto close = list.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    i = close + 1;
    if (opaque_tag(list.substr(start, i - start)) == opaque) return true;
  }
  return false;
}

}  // namespace

bool if_none_match_matches(const Request& req, std::string_view etag) {
  const auto opaque = opaque_tag(etag);
  const auto range = req.headers().equal_range(http::field::if_none_match);
  for (auto it = range.first; it != range.second; ++it) {
    if (list_matches(it->value(), opaque)) return true;
  }
  return false;
}

Response not_modified(std::string_view etag, std::string_view cache_control) {
  Response r;
  r.status = 304;
  r.headers.set(http::field::etag, etag);
  r.headers.set(http::field::cache_control, cache_control);
  return r;
}

}  // namespace reelkeep
