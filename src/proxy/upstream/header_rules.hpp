// Which headers cross a hop: the rules both transports, forwarding and the relays share (what a
// header name and value may hold, the hop-by-hop headers and those a Connection header names,
// what forwarding never sends upstream and never passes back).
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/container/small_vector.hpp>
#include <string_view>

namespace reelkeep {

// True when `s` is an HTTP token (a method or a header name).
bool is_http_token(std::string_view s);

// True when `value` holds a control character other than a tab (CR, LF and NUL included).
bool has_control_char(std::string_view value);

// Whether a caller's header goes upstream: a token name, a value without CR, LF or NUL, and not
// one the client frames itself (Content-Length, Transfer-Encoding, Expect).
bool is_sendable_header(std::string_view name, std::string_view value);

// Headers about one connection, never about the message: Connection, Keep-Alive, TE, Trailer,
// Transfer-Encoding, Upgrade and Proxy-Connection.
bool is_hop_by_hop(boost::beast::http::field f);
bool is_hop_by_hop(std::string_view name);

// Never forwarded upstream: the hop-by-hop headers (the client frames the body itself, so no
// ambiguous framing reaches a backend), the gateway's own addressing (Host, Origin, Referer),
// Content-Length, and the accepted encodings (backends answer uncompressed).
bool is_dropped_request_field(boost::beast::http::field f);

// Never passed back from a backend: the hop-by-hop headers, among them the framing the client
// has undone and the server redoes. A Content-Encoding stays: the bytes pass unchanged.
inline bool is_dropped_answer_field(boost::beast::http::field f) {
  return is_hop_by_hop(f);
}

// The tokens of a message's Connection headers; each names a further hop-by-hop header.
// "keep-alive" is left out: the header it names is dropped anyway. The tokens point into the
// values given to add(), which must outlive this.
class ConnectionTokens {
 public:
  void add(std::string_view value);
  bool names(std::string_view header) const;

 private:
  boost::container::small_vector<std::string_view, 4> tokens_;
};

// The tokens of every Connection header in `fields`.
template <class Fields>
ConnectionTokens connection_tokens(const Fields& fields) {
  ConnectionTokens out;
  for (const auto& f : fields) {
    if (f.name() == boost::beast::http::field::connection) out.add(f.value());
  }
  return out;
}

}  // namespace reelkeep
