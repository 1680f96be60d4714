/*
 * Sorts header names, values and Beast field ids into those that may pass between connections and
 * those that may not. The request filter builds on the hop-by-hop test, and is_sendable_header on
 * the token test. ConnectionTokens covers the headers a message itself declares hop-by-hop: add()
 * must have seen its Connection values before names() can answer for that message.
 */
#include "proxy/upstream/header_rules.hpp"

#include <array>
#include <boost/beast/core/string.hpp>

#include "proxy/http/message.hpp"

namespace reelkeep {

namespace http = boost::beast::http;

bool is_http_token(std::string_view s) {
  // Built at compile time and indexed by the byte as unsigned, so bytes 128 to 255 stay inside the
  // table and are refused.
  static constexpr auto table = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  if (s.empty()) return false;
  for (char c : s) {
    if (!table[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool has_control_char(std::string_view value) {
  // No early exit: the loop over every byte of an answer's header values is vectorised.
  bool found = false;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    found |= (c < 32 && c != '\t') || c == 127;
  }
  return found;
}

bool is_sendable_header(std::string_view name, std::string_view value) {
  return is_http_token(name) &&
         value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos &&
         !ascii_iequals(name, "content-length") && !ascii_iequals(name, "transfer-encoding") &&
         !ascii_iequals(name, "expect");
}

bool is_hop_by_hop(http::field f) {
  switch (f) {
    case http::field::connection:
    case http::field::keep_alive:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
    case http::field::upgrade:
    case http::field::proxy_connection:
      return true;
    default:
      return false;
  }
}

bool is_hop_by_hop(std::string_view name) {
  // A name Beast does not know maps to field::unknown, which counts as not hop-by-hop.
  return is_hop_by_hop(http::string_to_field(name));
}

bool is_dropped_request_field(http::field f) {
  switch (f) {
    case http::field::host:
    case http::field::origin:
    case http::field::referer:
    case http::field::content_length:
    case http::field::accept_encoding:
      return true;
    default:
      return is_hop_by_hop(f);
  }
}

void ConnectionTokens::add(std::string_view value) {
  std::size_t pos = 0;
  // For "close," the comma is at 5 and pos becomes 6, the size: substr still accepts that, and the
  // empty last token is skipped.
  while (pos <= value.size()) {
    const auto comma = value.find(',', pos);
    auto token = value.substr(pos, comma == std::string_view::npos ? value.npos : comma - pos);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
      token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (!token.empty() && !ascii_iequals(token, "keep-alive")) tokens_.push_back(token);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
}

bool ConnectionTokens::names(std::string_view header) const {
  for (std::string_view t : tokens_) {
    if (ascii_iequals(t, header)) return true;
  }
  return false;
}

}  // namespace reelkeep
