/*
 * Finds the handler for a request by walking the routes in the order they were registered.
 * Registration splits each pattern at its slashes and marks it as literal or capturing, so that
 * dispatch can settle a literal route with one string comparison. A route that fits the path but
 * not the method only adds to the Allow list, and the walk goes on. After the walk, a filled list
 * means 405, and an empty one leads to the fallback or a plain 404.
 */
#include "proxy/app/router.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <optional>

namespace reelkeep {

namespace {

// A request's path has few segments: they stay on the stack.
using Segments = boost::container::small_vector<std::string_view, 8>;

// Yields one segment more than there are slashes, empty ones included: "/a/" gives "", "a", "".
// The views point into `path`, whose text must outlive them.
Segments split_path(std::string_view path) {
  Segments out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

Router& Router::route(http::verb method, std::string pattern, Handler handler) {
  Route r{method, {}, std::move(handler), true, {}};
  for (auto seg : split_path(pattern)) {
    if (!seg.empty() && seg[0] == ':') r.literal = false;
    r.segments.emplace_back(seg);
  }
  // Moved only after the loop, whose segment views point into `pattern`.
  r.pattern = std::move(pattern);
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

bool Router::match(const Route& route, std::span<const std::string_view> segments,
                   std::vector<std::pair<std::string, std::string>>* params) {
  if (route.segments.size() != segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& want = route.segments[i];
    if (!want.empty() && want[0] == ':') {
      // A capture needs text: "/api/v1/file//pose" does not match ":file_uuid".
      if (segments[i].empty()) return false;
      if (params) params->emplace_back(want.substr(1), std::string(segments[i]));
    } else if (want != segments[i]) {
      return false;
    }
  }
  return true;
}

asio::awaitable<Response> Router::dispatch(Request& req, const ProxyState& state) const {
  const std::string_view path = req.path();
  // A literal route is compared with the path whole; the path is split only for a route with
  // captures and as many segments.
  std::optional<Segments> segments;
  const auto method = req.method();
  std::vector<std::string> allowed;
  auto split = [&]() -> const Segments& {
    if (!segments) segments = split_path(path);
    return *segments;
  };
  // Same count as split_path would give, without splitting: "/api/v1/file/7/pose" has 5 slashes,
  // so 6 parts.
  const auto parts = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
  for (const auto& r : routes_) {
    const bool matches =
        r.literal ? r.pattern == path : r.segments.size() == parts && match(r, split(), nullptr);
    if (!matches) continue;
    const bool answers =
        r.method == method || (r.method == http::verb::get && method == http::verb::head);
    if (answers && method != http::verb::unknown) {
      std::vector<std::pair<std::string, std::string>> params;
      // The first match passed nullptr, so captures are copied only for the route that answers.
      if (!r.literal) match(r, split(), &params);
      req.set_params(std::move(params));
      return r.handler(req, state);
    }
    auto add = [&](std::string_view m) {
      if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.emplace_back(m);
    };
    add(http::to_string(r.method));
    // With GET and POST on one path, a DELETE is told "GET,HEAD,POST".
    if (r.method == http::verb::get) add("HEAD");
  }
  if (!allowed.empty()) {
    Response r = empty_response(405);
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ',';
      allow += m;
    }
    r.headers.set(http::field::allow, allow);
    return ready_response(std::move(r));
  }
  if (fallback_) return fallback_(req, state);
  return ready_response(text_response(404, "Not found"));
}

}  // namespace reelkeep
