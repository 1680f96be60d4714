#include "proxy/app/middleware.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "proxy/core/auth.hpp"

namespace reelkeep {

namespace {

constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

bool valid_header_value(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

// The Access-Control-Allow-Origin value for this request, empty for none.
std::string_view allowed_origin(const CorsConfig& cors, const Request& req) {
  if (cors.any_origin) return "*";
  auto origin = req.header("Origin");
  if (!origin) return {};
  for (const auto& o : cors.origins) {
    if (o == *origin) return *origin;
  }
  return {};
}

// Removes every Access-Control-Allow-* and Access-Control-Expose-Headers field: what a handler
// or a backend put there never reaches the client, only what this layer decides.
void strip_cors_headers(HeaderFields& headers) {
  constexpr std::string_view allow_prefix = "access-control-allow-";
  for (auto it = headers.begin(); it != headers.end();) {
    const std::string_view name = it->name_string();
    const bool ours = (name.size() >= allow_prefix.size() &&
                       ascii_iequals(name.substr(0, allow_prefix.size()), allow_prefix)) ||
                      ascii_iequals(name, "access-control-expose-headers");
    it = ours ? headers.erase(it) : std::next(it);
  }
}

void apply_cors(const CorsConfig& cors, const Request& req, Response& res) {
  strip_cors_headers(res.headers);
  auto origin = allowed_origin(cors, req);
  if (!origin.empty()) res.headers.set(http::field::access_control_allow_origin, origin);
  res.headers.insert(http::field::vary, kVary);
}

}  // namespace

CorsConfig make_cors_config(const ProxyState& state, bool origins_configured) {
  CorsConfig cors;
  if (state.web_server && !origins_configured) {
    cors.any_origin = true;
    return cors;
  }
  for (const auto& o : state.allowed_origins) {
    if (valid_header_value(o)) cors.origins.push_back(o);
  }
  return cors;
}

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    auto rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    name = name.substr(1, close - 1);
    return name == "::1";
  }
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    auto port = name.substr(colon + 1);
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    name = name.substr(0, colon);
  }
  if (name == "127.0.0.1" || ascii_iequals(name, "localhost")) return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(std::string(name), ec);
  return !ec && addr.is_loopback();
}

bool is_loopback_bind(std::string_view bind_address) {
  auto colon = bind_address.rfind(':');
  std::string_view host =
      colon == std::string_view::npos ? bind_address : bind_address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (ascii_iequals(host, "localhost")) return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

namespace {

bool is_foreign_origin(const PipelineConfig& config, const Request& req) {
  auto origin = req.header("Origin");
  if (!origin) return false;
  for (const auto& o : config.cors.origins) {
    if (o == *origin) return false;
  }
  // The gateway's own pages (the web interface it serves) send its own origin.
  constexpr std::string_view scheme = "http://";
  auto host = req.header("Host");
  return !(host && !host->empty() && origin->size() == scheme.size() + host->size() &&
           origin->starts_with(scheme) && ascii_iequals(origin->substr(scheme.size()), *host));
}

// The gateway serves resources named by a path ("/..."), and itself as a whole ("*") to OPTIONS.
// It is no tunnel (CONNECT) and no forward proxy (absolute URLs); any other target would only
// put the client's text where the gateway's own paths stand. TRACE is refused too: a backend
// that answers it echoes the request as it arrived, with the key the gateway added.
std::optional<Response> request_line_layer(const Request& req) {
  if (req.method() == http::verb::connect || req.method() == http::verb::trace) {
    return text_response(405, "Method not allowed");
  }
  const std::string_view target = req.target();
  if (target.starts_with('/')) return std::nullopt;
  if (target == "*" && req.method() == http::verb::options) return std::nullopt;
  return text_response(400, "Bad request");
}

// OPTIONS "*" asks about the gateway itself, not about anything behind it.
std::optional<Response> server_options_layer(const Request& req) {
  if (req.target() == "*") return empty_response(200);
  return std::nullopt;
}

std::optional<Response> body_limit_layer(const Request& req) {
  if (auto length = req.header("Content-Length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > BODY_LIMIT)) {
      return text_response(413, "length limit exceeded");
    }
  }
  return std::nullopt;
}

std::optional<Response> host_layer(const PipelineConfig& config, const Request& req) {
  if (config.check_host) {
    if (auto host = req.header("Host"); host && !is_loopback_host(*host)) {
      return text_response(403, "Forbidden host");
    }
  }
  return std::nullopt;
}

// Desktop mode checks no tokens: a page from any other site must not be able to use it.
std::optional<Response> origin_layer(const PipelineConfig& config, const Request& req) {
  if (config.refuse_foreign_origins && is_foreign_origin(config, req)) {
    return text_response(403, "Forbidden origin");
  }
  return std::nullopt;
}

// The CORS layer's own answer: a preflight request ends here.
std::optional<Response> preflight_layer(const PipelineConfig& config, const Request& req) {
  if (!is_cors_preflight(req)) return std::nullopt;
  Response res = empty_response(200);
  apply_cors(config.cors, req, res);
  res.headers.set(http::field::access_control_allow_methods, "*");
  res.headers.set(http::field::access_control_allow_headers, "*");
  return res;
}

// The layers ahead of the router, outside in. Each either lets the request on or answers it;
// an answer from any but the last goes out without CORS headers.
std::optional<Response> screen(const PipelineConfig& config, const Request& req) {
  if (auto res = request_line_layer(req)) return res;
  if (auto res = host_layer(config, req)) return res;
  if (auto res = origin_layer(config, req)) return res;
  if (auto res = auth_layer(config.state, req)) return res;
  if (auto res = body_limit_layer(req)) return res;
  if (auto res = preflight_layer(config, req)) return res;
  return server_options_layer(req);
}

}  // namespace

// The layers are plain functions run in turn, then the handler: a request passes through one
// coroutine frame of the pipeline's, not one per layer.
Next make_pipeline(std::shared_ptr<const PipelineConfig> config) {
  return [config](Request& req) -> asio::awaitable<Response> {
    if (auto early = screen(*config, req)) co_return std::move(*early);
    Response res = co_await config->router.dispatch(req, config->state);
    apply_cors(config->cors, req, res);
    co_return res;
  };
}

}  // namespace reelkeep
