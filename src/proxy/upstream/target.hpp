// Where an upstream request goes: the direct transport's reading of a URL (an address, a port,
// the path and query as sent), the proxy settings of the environment that send a request
// elsewhere, and where a redirect leads. Pure functions: no I/O, no state.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reelkeep {

// Proxy settings of the environment, as libcurl reads them for http URLs.
struct ProxyEnv {
  bool configured = false;          // http_proxy, all_proxy or ALL_PROXY set
  bool exempt_all = false;          // no_proxy holds "*"
  std::vector<std::string> exempt;  // the other no_proxy entries (IPv6 brackets removed)

  // `no_proxy`: the comma-separated list of no_proxy (or NO_PROXY).
  static ProxyEnv parse(bool configured, std::string_view no_proxy);
  static ProxyEnv read();  // from the environment

  // True when a request to `host` would go through a proxy.
  bool applies_to(std::string_view host) const;
};

// Where a URL leads, when the direct transport can take it.
struct Target {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string host;      // Host header: host and port as written in the URL
  std::string resource;  // path and query as written ("/" for an empty path)
};

// The target of an http URL to an IP address that no proxy applies to; nullopt for anything
// else (https, host names, user info, port 0, a path with characters a request line cannot
// carry). Dot segments stay: the path the gateway decided on is the path the upstream receives.
std::optional<Target> parse_target(std::string_view url, const ProxyEnv& proxy);

// Answers whose Location may be followed: 3xx but 304.
bool is_followed_redirect(unsigned status);

// The next request of a redirect chain.
struct RedirectHop {
  std::string url;           // the Location resolved against the URL asked for, no fragment
  bool becomes_get = false;  // 303 (but for HEAD), and 301 or 302 after a POST: GET, no body
  // Same scheme, host and port (a scheme's default port counts as named): the same backend.
  // Only such a redirect is followed; any other answer goes back to the caller as it came, so
  // a backend cannot send the gateway to another service or to a host name.
  bool same_backend = false;
};

// Where a redirect from `url` (asked for with `method`) answered with `status` and `location`
// leads; nullopt when the location cannot be resolved (it is then not followed either).
std::optional<RedirectHop> redirect_hop(std::string_view url, std::string_view method,
                                        unsigned status, std::string_view location);

// `location` without its query parameters named `name` (compared after percent-decoding); the
// other parameters, in their order, and everything else stay as they were. Without such a
// parameter the text comes back unchanged.
std::string without_query_param(std::string_view location, std::string_view name);

}  // namespace reelkeep
