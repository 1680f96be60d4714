// Route table: exact paths and one-segment captures, per method, with a fallback.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/core/state.hpp"
#include "proxy/http/message.hpp"

namespace reelkeep {

class Router {
 public:
  // `pattern` is an exact path whose segments may be ":name" captures.
  Router& route(http::verb method, std::string pattern, Handler handler);
  Router& fallback(Handler handler);

  // Dispatches one request: a matching route, 405 with Allow for a known path with another
  // method (GET routes also answer HEAD), the fallback otherwise. Hands back the handler's own
  // coroutine: routing adds no frame of its own.
  asio::awaitable<Response> dispatch(Request& req, const ProxyState& state) const;

 private:
  struct Route {
    http::verb method;
    std::vector<std::string> segments;
    Handler handler;
    bool literal = true;  // no capture: the pattern matches only a path equal to it
    std::string pattern;
  };
  static bool match(const Route& route, std::span<const std::string_view> segments,
                    std::vector<std::pair<std::string, std::string>>* params);

  std::vector<Route> routes_;
  Handler fallback_;
};

}  // namespace reelkeep
