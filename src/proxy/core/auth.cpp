/*
 * Turns a correct login into a bearer token and later admits API requests that carry one.
 * login_handler buffers the body, parses it, checks the credentials in the hashing lane and, on
 * success, puts a fresh token into ISSUED_TOKENS. auth_layer looks tokens up in that same
 * registry, so a token counts from the moment it is inserted. Once the body has been read,
 * failures are answered as JSON with the same keys as a success.
 */
#include "proxy/core/auth.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <variant>

#include "db/secure_random.hpp"
#include "db/users.hpp"
#include "proxy/http/json_body.hpp"
#include "proxy/runtime/runtime.hpp"

namespace reelkeep {

TokenRegistry ISSUED_TOKENS;

// Takes the lock exclusively, because an insertion may rehash the set while other threads look
// tokens up.
void TokenRegistry::insert(std::string token) {
  std::unique_lock lock(mutex_);
  tokens_.insert(std::move(token));
}

// Lookups share the lock, so concurrent requests do not wait for each other. The set is keyed by
// std::string without transparent hashing, hence the temporary copy.
bool TokenRegistry::contains(std::string_view token) const {
  std::shared_lock lock(mutex_);
  return tokens_.find(std::string(token)) != tokens_.end();
}

std::string new_token() {
  std::array<unsigned char, 16> b{};
  secure_random_bytes(b.data(), b.size());
  // The masks fix the marker bits and keep the other bits random: 0xAB in b[6] becomes 0x4B, 0xFF
  // in b[8] becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes go in before bytes 4, 6, 8 and 10; 32 hex digits and 4 dashes fill the 36 characters
    // reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

namespace {

struct LoginRequest {
  std::string username;
  std::string password;
};

// Parses the login body: an object with the string fields "username" and "password"; other
// keys are ignored, and no key may appear twice. Returns the request, or the text of the
// problem.
std::variant<LoginRequest, std::string> parse_login(const std::string& body) {
  using nlohmann::json;
  // Duplicates are spotted while parsing, since the parsed object keeps only the last value.
  std::optional<std::string> duplicate;
  std::set<std::string> keys;
  auto on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 means a key of the outermost object; keys of nested objects come with a greater
    // depth and may repeat. The first repeated key is the one reported.
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string() && !duplicate) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!keys.insert(key).second) duplicate = key;
    }
    // Returning false would make the parser drop the element, so duplicates are noted here and
    // rejected after the parse.
    return true;
  };
  json value;
  try {
    value = json::parse(body, on_event);
  } catch (const json::exception& e) {
    return json_error_text(e);
  }
  if (!value.is_object()) {
    return fmt::format("invalid type: {}, expected an object with username and password",
                       value.type_name());
  }
  // Checked after the syntax and the object type, so a malformed body reports its parse error even
  // if a key was repeated before it.
  if (duplicate) return fmt::format("duplicate field `{}`", *duplicate);
  LoginRequest out;
  for (auto [name, field] :
       {std::pair{"username", &out.username}, std::pair{"password", &out.password}}) {
    auto it = value.find(name);
    if (it == value.end()) return fmt::format("missing field `{}`", name);
    if (!it->is_string()) {
      return fmt::format("invalid type: {} for field `{}`, expected a string", it->type_name(),
                         name);
    }
    *field = it->get<std::string>();
  }
  return out;
}

// `user` decides "success"; a null pointer becomes a JSON null, so the four top-level keys are
// present in every answer. ordered_json keeps them in the order written here.
Response login_response(unsigned status, const UserInfo* user, const std::string* token,
                        const std::string* error) {
  nlohmann::ordered_json body;
  body["success"] = user != nullptr;
  if (user != nullptr) {
    nlohmann::ordered_json u;
    u["id"] = user->id;
    u["username"] = user->username;
    u["display_name"] = user->display_name ? nlohmann::ordered_json(*user->display_name)
                                           : nlohmann::ordered_json(nullptr);
    u["role"] = user->role;
    body["user"] = std::move(u);
  } else {
    body["user"] = nullptr;
  }
  body["token"] = token != nullptr ? nlohmann::ordered_json(*token) : nullptr;
  body["error"] = error != nullptr ? nlohmann::ordered_json(*error) : nullptr;
  return json_response(status, body);
}

Response login_failure(unsigned status, const std::string& error) {
  return login_response(status, nullptr, nullptr, &error);
}

}  // namespace

asio::awaitable<Response> login_handler(Request& req, const ProxyState& /*state*/) {
  auto body = co_await req.read_body(BODY_LIMIT);
  if (!body.ok()) {
    const unsigned status = body.status == BodyRead::Status::too_large ? 413 : 400;
    co_return text_response(status,
                            fmt::format("Failed to buffer the request body: {}", body.error));
  }
  // A large body is parsed on the blocking pool: the loop keeps serving other connections.
  std::variant<LoginRequest, std::string> parsed;
  if (body.data.size() <= JSON_ON_LOOP_LIMIT) {
    parsed = parse_login(body.data);
  } else {
    parsed = co_await run_blocking([&body] { return parse_login(body.data); });
  }
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    co_return login_failure(400, fmt::format("Invalid request: {}", *problem));
  }
  auto request = std::get<LoginRequest>(std::move(parsed));
  // Argon2 and SQLite block: they run in the hashing lane, never on the event loop nor on the
  // blocking pool, whose threads a burst of logins would otherwise take. (By reference: GCC 12
  // mis-copies closures with non-trivial captures inside a co_await.)
  auto verified =
      co_await run_hashing([&request] { return verify_user(request.username, request.password); });
  // Two layers of result: an outer failure means the check itself could not be done (500), an
  // empty inner value means the credentials were refused (401). The 401 text does not tell which
  // of the two was wrong.
  if (!verified) co_return login_failure(500, verified.error());
  if (!*verified) co_return login_failure(401, "Invalid username or password");

  std::string token;
  // An exception from token generation becomes a 500 answer here, since a handler must not fail
  // outward.
  try {
    token = new_token();
  } catch (const std::exception& e) {
    co_return login_failure(500, fmt::format("Failed to generate token: {}", e.what()));
  }
  // Registered before the answer is returned, so the client's very next request already finds its
  // token.
  ISSUED_TOKENS.insert(token);
  co_return login_response(200, &**verified, &token, nullptr);
}

namespace {

// The scheme must match exactly, case and single space included: "bearer x" is refused. Tokens
// under 11 characters are turned away without taking the registry's lock; issued ones have 36.
bool token_accepted(const Request& req) {
  auto header = req.header("Authorization");
  if (!header || !is_visible_ascii(*header)) return false;
  constexpr std::string_view scheme = "Bearer ";
  if (!header->starts_with(scheme)) return false;
  const auto token = header->substr(scheme.size());
  return token.size() >= 11 && ISSUED_TOKENS.contains(token);
}

}  // namespace

std::optional<Response> auth_layer(const ProxyState& state, const Request& req) {
  const auto path = req.path();
  // Evaluated left to right, so the registry is consulted only for a non-preflight request below
  // "/api/" in web-server mode. Login must pass without a token, as that is where one is obtained;
  // browsers send preflights without the Authorization header.
  const bool pass = path == LOGIN_PATH || path == "/health" || !state.web_server ||
                    is_cors_preflight(req) || !path.starts_with("/api/") || token_accepted(req);
  if (pass) return std::nullopt;
  return text_response(401, "Unauthorized");
}

}  // namespace reelkeep
