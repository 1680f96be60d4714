// Login with bearer tokens, and the token check in front of the API.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "proxy/core/state.hpp"
#include "proxy/http/message.hpp"

namespace reelkeep {

inline constexpr std::string_view LOGIN_PATH = "/api/v1/auth/login";

// Every token handed out since start-up. Only grows; lives in memory only, so a restart
// invalidates every token.
class TokenRegistry {
 public:
  void insert(std::string token);
  bool contains(std::string_view token) const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_set<std::string> tokens_;
};

extern TokenRegistry ISSUED_TOKENS;

// A random UUID version 4 in lower-case text form (8-4-4-4-12), from the OS's secure source.
std::string new_token();

// POST /api/v1/auth/login: checks the credentials and hands out a bearer token.
asio::awaitable<Response> login_handler(Request& req, const ProxyState& state);

// The login layer: in web-server mode, API requests need a bearer token issued by this process.
// Returns the 401 answer for a request without one; nothing when the request may pass.
std::optional<Response> auth_layer(const ProxyState& state, const Request& req);

}  // namespace reelkeep
