/*
 * Turns a URL into an IP endpoint, a Host value and a resource, first with a narrow reader for the
 * common form and, when that gives nothing, with Boost.URL. Both readers consult ProxyEnv last and
 * give nothing when a proxy applies. The redirect functions work on text alone: one resolves a
 * Location and compares its backend with the one asked, the other cuts a query parameter out
 * without re-encoding the rest. The narrow reader remembers one parsed address per thread.
 */
#include "proxy/upstream/target.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <cstdlib>

#include "proxy/http/message.hpp"

namespace reelkeep {

namespace asio = boost::asio;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when `rest` (a path and query) holds only what may stand in them as it is: RFC 3986's
// unreserved and sub-delims, ":", "@", "/", "?", and "%" starting an escape of two hex digits.
bool is_plain_resource(std::string_view rest) {
  enum : unsigned char { bad, plain, percent };
  static constexpr auto table = [] {
    std::array<unsigned char, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = plain;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = plain;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = plain;
    for (char c : std::string_view("-._~!$&'()*+,;=:@/?")) t[static_cast<unsigned char>(c)] = plain;
    t['%'] = percent;
    return t;
  }();
  const char* p = rest.data();
  const char* const end = p + rest.size();
  for (;;) {
    while (p != end && table[static_cast<unsigned char>(*p)] == plain) ++p;
    if (p == end) return true;
    // The length test comes before p[1] and p[2] are read, so a text ending in "%2" is refused
    // without reading past its end.
    if (table[static_cast<unsigned char>(*p)] == bad || end - p < 3 || !is_hex(p[1]) ||
        !is_hex(p[2])) {
      return false;
    }
    p += 3;
  }
}

// The path and query as sent, "/" first. Dot segments stay: the path the gateway decided on
// is the path the upstream receives.
std::string resource_of(std::string_view path, std::string_view query, bool has_query) {
  std::string out;
  // The 2 leaves room for the "/" of an empty path and the "?".
  out.reserve(path.size() + query.size() + 2);
  out += path.empty() ? std::string_view("/") : path;
  if (has_query) {
    out += '?';
    out += query;
  }
  return out;
}

// The common case, "http://<address>[:port]/path?query", read without a general URL parser;
// nullopt for anything else (then the general parser decides).
std::optional<Target> parse_plain_target(std::string_view text, const ProxyEnv& proxy) {
  constexpr std::string_view scheme = "http://";
  if (!text.starts_with(scheme)) return std::nullopt;
  text.remove_prefix(scheme.size());
  const auto end = text.find_first_of("/?#");
  const std::string_view authority = text.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : text.substr(end);
  // The fragment is never sent, and it must go before the check below, whose table has no "#".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (!is_plain_resource(rest)) return std::nullopt;
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority, port_text;
  // An IPv6 address has colons of its own, so the closing bracket and not the last colon ends it:
  // "[::1]:8080" gives host "::1" and port text "8080".
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  // Port 80 also stands when a colon is followed by no digits.
  unsigned port = 80;
  if (!port_text.empty()) {
    port = 0;
    for (char c : port_text) {
      // Testing port before it grows keeps it at 655359 or less, so it cannot overflow however
      // many digits follow. "70000" passes the loop and is refused after it.
      if (c < '0' || c > '9' || port > 65535) return std::nullopt;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
  }
  // The backends are few: the last address read on this thread is usually the one again.
  thread_local std::string last_host;
  thread_local asio::ip::address last_address;
  asio::ip::address address;
  if (host == last_host) {
    address = last_address;
  } else {
    error_code ec;
    address = asio::ip::make_address(std::string(host), ec);
    if (ec) return std::nullopt;  // host names go through the general client's resolver
    last_host = host;
    last_address = address;
  }
  // The lookup uses the address as the library prints it, so "[0:0:0:0:0:0:0:1]" is looked up as
  // "::1". The general parser repeats this test, so giving up here does not get round the proxy.
  if (proxy.configured && proxy.applies_to(address.to_string())) return std::nullopt;

  const auto q = rest.find('?');
  Target t;
  t.endpoint = tcp::endpoint(address, static_cast<std::uint16_t>(port));
  t.host = std::string(authority);
  // The flag is separate from the query text so that "/a?" keeps its "?" although the query is
  // empty.
  t.resource = resource_of(rest.substr(0, q), q == std::string_view::npos ? "" : rest.substr(q + 1),
                           q != std::string_view::npos);
  return t;
}

}  // namespace

std::optional<Target> parse_target(std::string_view text, const ProxyEnv& proxy) {
  // No result here means only that the text is not of the plain form, not that the URL is bad.
  if (auto plain = parse_plain_target(text, proxy)) return plain;
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const urls::url_view& u = *parsed;
  if (u.scheme_id() != urls::scheme::http || u.has_userinfo()) return std::nullopt;
  // Boost.URL 1.81 reads "host:80x/" as port 80 and a path "x/"; a path after an authority
  // starts with "/".
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') return std::nullopt;
  asio::ip::address address;
  if (u.host_type() == urls::host_type::ipv4) {
    address = asio::ip::address_v4(u.host_ipv4_address().to_uint());
  } else if (u.host_type() == urls::host_type::ipv6) {
    const auto bytes = u.host_ipv6_address().to_bytes();
    asio::ip::address_v6::bytes_type b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    address = asio::ip::address_v6(b);
  } else {
    return std::nullopt;  // host names go through the general client's resolver
  }
  std::uint16_t port = 80;
  if (u.has_port() && !u.port().empty()) {
    // port_number() gives 0 for a number that does not fit 16 bits, so the test for 0 refuses
    // ":70000" as well as ":0".
    port = u.port_number();
    if (port == 0) return std::nullopt;
  }
  if (proxy.configured && proxy.applies_to(address.to_string())) return std::nullopt;

  Target t;
  t.endpoint = tcp::endpoint(address, port);
  t.host = std::string(u.encoded_host_and_port());
  t.resource = resource_of(u.encoded_path(), u.encoded_query(), u.has_query());
  return t;
}

ProxyEnv ProxyEnv::parse(bool configured, std::string_view list) {
  ProxyEnv p;
  p.configured = configured;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") p.exempt_all = true;
    // Brackets come off because applies_to is given bare addresses: "[::1]" has to match "::1".
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (!entry.empty()) p.exempt.emplace_back(entry);
  }
  return p;
}

// The views point into the environment's own storage, and parse copies the entries out of them. An
// empty variable counts as unset, so an empty no_proxy lets NO_PROXY speak. HTTP_PROXY in capitals
// does not count, which is libcurl's rule too.
ProxyEnv ProxyEnv::read() {
  auto get = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
  };
  std::string_view list = get("no_proxy");
  if (list.empty()) list = get("NO_PROXY");
  return parse(!get("http_proxy").empty() || !get("all_proxy").empty() || !get("ALL_PROXY").empty(),
               list);
}

bool ProxyEnv::applies_to(std::string_view host) const {
  if (!configured || exempt_all) return false;
  for (const auto& e : exempt) {
    if (ascii_iequals(e, host)) return false;
  }
  return true;
}

bool is_followed_redirect(unsigned status) {
  // A 304 answers a conditional request and sends the client to its own copy, not to another URL.
  return status >= 300 && status < 400 && status != 304;
}

namespace {

// The port a URL names, else its scheme's default; 0 for neither.
unsigned effective_port(const urls::url_view_base& u) {
  if (u.has_port() && !u.port().empty()) return u.port_number();
  switch (u.scheme_id()) {
    case urls::scheme::http:
      return 80;
    case urls::scheme::https:
      return 443;
    default:
      return 0;
  }
}

bool same_backend(const urls::url_view_base& a, const urls::url_view_base& b) {
  const unsigned port = effective_port(a);
  return a.has_authority() && b.has_authority() && ascii_iequals(a.scheme(), b.scheme()) &&
         ascii_iequals(a.encoded_host(), b.encoded_host()) && port != 0 &&
         port == effective_port(b);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when `encoded`, its percent-escapes decoded, is `name`.
bool decodes_to(std::string_view encoded, std::string_view name) {
  // i moves by one or three bytes of `encoded` for each byte of `name`. "%74oken" matches "token",
  // since 7 * 16 + 4 is 116, the letter t.
  std::size_t i = 0, j = 0;
  for (; i < encoded.size() && j < name.size(); ++j) {
    char c = encoded[i];
    // A cut or malformed escape is not an error: its "%" is compared as an ordinary character.
    if (c == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 &&
        hex_value(encoded[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
      i += 3;
    } else {
      ++i;
    }
    if (c != name[j]) return false;
  }
  // Both must be used up, or "tok" would match "token" as a mere beginning.
  return i == encoded.size() && j == name.size();
}

}  // namespace

std::optional<RedirectHop> redirect_hop(std::string_view url, std::string_view method,
                                        unsigned status, std::string_view location) {
  auto base = urls::parse_uri(url);
  // Unlike the base, the location may be relative. Both results are views into the caller's text,
  // while `next` owns its own.
  auto ref = urls::parse_uri_reference(trim(location));
  urls::url next;
  if (!base || !ref || !urls::resolve(*base, *ref, next)) return std::nullopt;
  next.remove_fragment();
  RedirectHop hop;
  hop.becomes_get =
      (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
  hop.same_backend = same_backend(*base, next);
  hop.url = std::string(next.buffer());
  return hop;
}

std::string without_query_param(std::string_view location, std::string_view name) {
  // The fragment is set aside first, so a "?" inside it is not taken for the start of a query.
  const auto hash = location.find('#');
  const std::string_view before = location.substr(0, hash);
  const auto question = before.find('?');
  if (question == std::string_view::npos) return std::string(location);
  std::string_view query = before.substr(question + 1);

  std::string kept;
  // `first` and not kept.empty() decides on the separator, because an empty piece is kept too: in
  // "&a=1" the first piece is empty, yet its "&" must come back.
  bool removed = false, first = true;
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // A piece without "=" is compared whole, so a bare "token" is removed like "token=1".
    if (decodes_to(piece.substr(0, piece.find('=')), name)) {
      removed = true;
    } else {
      if (!first) kept += '&';
      kept += piece;
      first = false;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!removed) return std::string(location);

  std::string out(before.substr(0, question));
  // The "?" goes when no piece is left: without "token", "/x?token=1#f" becomes "/x#f", and
  // "/x?a=1&token=2&b=3" becomes "/x?a=1&b=3".
  if (!first) out.append("?").append(kept);
  if (hash != std::string_view::npos) out += location.substr(hash);
  return out;
}

}  // namespace reelkeep
