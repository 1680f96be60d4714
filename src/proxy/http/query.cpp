/*
 * Decodes query strings and path segments, and parses frame numbers. Splitting comes before
 * percent-decoding, so an encoded '&' or '=' stays part of its name or value. Decoded text must be
 * valid UTF-8, and one bad name or value rejects the whole query.
 */
#include "proxy/http/query.hpp"

#include <cstdint>

#include "proxy/runtime/config.hpp"

namespace reelkeep {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      // Decoding is a single pass: "%41" gives 4 * 16 + 1 = 65, 'A', while "%2541" gives "%41". A
      // '%' without two hex digits after it is kept as it is, so "100%" comes through unchanged.
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<QueryMap> decode_query(std::string_view query) {
  QueryMap out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) return std::nullopt;
    // The last of several equal names wins. "a=1&&b&a=2" gives "2" for a and an empty text for b.
    out.insert_or_assign(std::move(name), std::move(value));
  }
  return out;
}

// '+' stays a plus here. "%2F" becomes '/', so the path must be split into segments before this
// call.
std::optional<std::string> decode_path_segment(std::string_view segment) {
  std::string out = percent_decode(segment, false);
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> query_param(const QueryMap& query, std::string_view name) {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> parse_frame_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit so that `value` cannot overflow its 64 bits: 4294967295 passes,
    // 4294967296 does not.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace reelkeep
