/*
 * Walks the query pair by pair, decoding each name before comparing it and decoding only the value
 * of the first match.
 */
#include "proxy/services/query.hpp"

#include "proxy/services/text.hpp"

namespace reelkeep {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      // Both letter cases count, so "%2F" and "%2f" each give 2 * 16 + 15 = 47, a slash.
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  // UTF-8 is checked only on the assembled text, because one character may span several escapes,
  // as in "%C3%A9".
  return utf8_lossy(out);
}

}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // Pairs are split before decoding, so an encoded "%26" or "%3D" never acts as a separator.
    if (!pair.empty() && form_decode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace reelkeep
