// The forwarded URL (the request's path and query with the core API's key put first) and the
// log form of outside bytes.
#include <fmt/format.h>

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>
#include <map>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "proxy/runtime/config.hpp"
#include "proxy/forwarding/proxy_to.hpp"

namespace {

// What may stand in a request line: the text with controls, space, non-ASCII and "#" encoded.
std::string encoded(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == '#') {
      out += fmt::format("%{:02X}", u);
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    const auto amp = text.find('&', pos);
    out.push_back(text.substr(pos, amp == std::string_view::npos ? text.npos : amp - pos));
    if (amp == std::string_view::npos) return out;
    pos = amp + 1;
  }
}

}  // namespace

REELKEEP_FUZZ_TARGET(upstream_url) {
  using namespace reelkeep;

  // Log lines stay one line of valid UTF-8 whatever a client sends.
  const auto logged = loggable_text(input);
  FUZZ_CHECK(is_valid_utf8(logged));
  for (char c : logged) FUZZ_CHECK(static_cast<unsigned char>(c) >= 32 || c == '\t');

  // Input: key, path and query separated by NUL bytes. A path never holds '?' (it ends there).
  const auto first = input.find('\0');
  if (first == std::string_view::npos) return;
  const auto second = input.find('\0', first + 1);
  if (second == std::string_view::npos) return;
  const std::string key(input.substr(0, first));
  const auto path = input.substr(first + 1, second - first - 1);
  const auto query = input.substr(second + 1);
  if (path.find('?') != std::string_view::npos) return;

  // A key that is not UTF-8 is not taken from the environment, and there is no key file.
  ScopedEnv env({{"REELKEEP_API_KEY", key}, {"REELKEEP_API_KEY_FILE", "/nonexistent/api_key"}});
  const std::string expected_key = is_valid_utf8(key) ? key : std::string();
  constexpr std::string_view base = "http://127.0.0.1:3002";
  for (bool attach : {true, false}) {
    const auto url = upstream_url(base, path, query, attach);
    const std::string want_path = encoded(path);
    FUZZ_CHECK(url.starts_with(std::string(base) + want_path));
    for (char c : url) {
      FUZZ_CHECK(static_cast<unsigned char>(c) > 32 && static_cast<unsigned char>(c) < 127);
    }
    const auto rest = std::string_view(url).substr(base.size() + want_path.size());
    std::vector<std::string> expected;
    for (auto piece : pieces(query)) {
      if (!piece.empty() && !(attach && piece.starts_with("api_key="))) {
        expected.push_back(encoded(piece));
      }
    }
    if (!attach && expected.empty()) {
      FUZZ_CHECK(rest.empty());
      continue;
    }
    FUZZ_CHECK(rest.starts_with('?'));
    auto got_views = pieces(rest.substr(1));
    std::vector<std::string> got(got_views.begin(), got_views.end());
    if (attach) {
      // The key comes first, once, and decodes to exactly the configured key.
      FUZZ_CHECK(!got.empty() && got.front().starts_with("api_key="));
      const std::string_view key_text = std::string_view(got.front()).substr(8);
      auto pct = boost::urls::make_pct_string_view(key_text);
      FUZZ_CHECK(pct.has_value());
      std::string decoded;
      for (char c : **pct) decoded.push_back(c);
      FUZZ_CHECK(decoded == expected_key);
      FUZZ_CHECK(key_text.find_first_of("&#? +") == std::string_view::npos);
      got.erase(got.begin());
    }
    FUZZ_CHECK(got == expected);
  }
}
