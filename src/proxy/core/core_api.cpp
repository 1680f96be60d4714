/*
 * Builds, sends and cleans up the gateway's own calls to the core API. core_api_call reads the
 * key, has core_api_request turn the call into a URL and headers, and buffers the answer through
 * the shared client. Client error texts go through safe_client_error before they are stored in the
 * answer. upstream_text is a separate step for callers who need the body as valid UTF-8, since
 * core_api_call leaves the bytes as they arrived.
 */
#include "proxy/core/core_api.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cctype>
#include <stdexcept>

namespace reelkeep {

namespace {

// An empty `what` would match at every position without end, so it is ignored. The search resumes
// after the inserted text, which is therefore never replaced again.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The charset parameter of a content type, lower-cased; empty when none is named.
std::string charset_of(std::string_view content_type) {
  const std::string type = lower(content_type);
  // For `text/html; Charset="UTF-8"` the lower-cased rest after the 8 characters of "charset="
  // starts with a quote, and the value up to the closing quote is utf-8. Unquoted values end at a
  // semicolon, space or tab.
  auto pos = type.find("charset=");
  if (pos == std::string::npos) return {};
  std::string_view value = std::string_view(type).substr(pos + 8);
  if (!value.empty() && value.front() == '"') {
    value.remove_prefix(1);
    value = value.substr(0, value.find('"'));
  } else {
    value = value.substr(0, value.find_first_of("; \t"));
  }
  return std::string(value);
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// UTF-8 with every ill-formed subsequence replaced by U+FFFD (maximal subparts, as browsers do).
std::string sanitize_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  std::size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Narrowed below for four lead bytes: E0 and F0 would otherwise admit overlong forms, ED
    // surrogates, and F4 code points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // No sequence starts with this byte: a stray continuation byte, C0, C1, or F5 and above.
    if (len == 0) {
      out.append(REPLACEMENT);
      ++i;
      continue;
    }
    std::size_t k = 1;
    // Stops at the first byte that does not fit or at the end of the input, leaving k as the
    // number of bytes accepted. E2 82 41 stops with k = 2: one U+FFFD replaces E2 82, and 41 is
    // then read afresh as "A".
    for (; k < len && i + k < in.size(); ++k) {
      const unsigned char b = byte(i + k);
      const bool fits = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!fits) break;
    }
    if (k == len) {
      out.append(in.substr(i, len));
    } else {
      out.append(REPLACEMENT);
    }
    i += k;
  }
  return out;
}

// Latin-1 bytes equal their code points, so those from 0x80 up take two UTF-8 bytes: E9 becomes C3
// A9.
std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::string encode_path_segment(std::string_view text) {
  // A segment of dots alone would move up or stay in the path once the server resolves it.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return boost::urls::encode(text, boost::urls::pchars);
}

// Stricter than a path segment, leaving just letters, digits and "-._~" bare: "a b&c" becomes
// "a%20b%26c".
std::string encode_query_value(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// Base B with segments {"api", "a/b"}, key K in the query and the pair q=1 gives
// B/api/a%2Fb?api_key=K&q=1.
std::string core_api_url(std::string_view base, const CoreApiCall& call, std::string_view key) {
  std::string url(base);
  for (const auto& segment : call.segments) {
    url += '/';
    url += encode_path_segment(segment);
  }
  bool first = true;
  const auto add = [&](std::string_view name, std::string_view value) {
    url += first ? '?' : '&';
    first = false;
    url += encode_query_value(name);
    url += '=';
    url += encode_query_value(value);
  };
  if (call.key_in == ApiKeyIn::query) add(API_KEY_QUERY_NAME, key);
  for (const auto& [name, value] : call.query) add(name, value);
  return url;
}

UpstreamRequest core_api_request(const CoreApiCall& call, std::string_view key,
                                 std::string_view base) {
  UpstreamRequest request;
  request.method = call.method;
  request.url = core_api_url(base, call, key);
  // The two header ways carry the key unencoded and leave it out of the URL; with ApiKeyIn::none
  // it is not sent.
  if (call.key_in == ApiKeyIn::x_api_key) {
    request.headers.emplace_back(API_KEY_HEADER, key);
  } else if (call.key_in == ApiKeyIn::api_key_header) {
    request.headers.emplace_back(API_KEY_PLAIN_HEADER, key);
  }
  request.body = call.body;
  return request;
}

std::string safe_client_error(std::string_view error, std::string_view key) {
  std::string text(error);
  // Any URL, whole (its query may hold the key).
  for (std::string_view scheme : {"http://", "https://"}) {
    std::size_t pos = 0;
    while ((pos = text.find(scheme, pos)) != std::string::npos) {
      // A URL runs to the next blank, quote or angle bracket, or to the end of the text. The
      // search then continues past the 5 characters of "(url)".
      auto end = text.find_first_of(" \t\r\n\"'<>", pos);
      if (end == std::string::npos) end = text.size();
      text.replace(pos, end - pos, "(url)");
      pos += 5;
    }
  }
  replace_all(text, key, "(key)");
  // A key with reserved characters looks different once encoded, "a+b" as "a%2Bb", so the raw form
  // alone would miss it.
  if (!key.empty()) replace_all(text, encode_query_value(key), "(key)");
  return text;
}

asio::awaitable<CoreApiAnswer> core_api_call(const ProxyState& state, CoreApiCall call) {
  CoreApiAnswer answer;
  // Kept for the whole call, so the key removed from error texts is the same one that was sent.
  const std::string key = get_api_key();
  auto opened = co_await state.client->open(core_api_request(call, key, state.backends.core_api));
  if (!opened.ok()) {
    answer.status = CoreApiAnswer::Status::request_failed;
    answer.error = safe_client_error(opened.error, key);
    co_return answer;
  }
  auto& stream = **opened.value;
  // Taken before the body is read, so the head is available even when the body breaks off.
  answer.head = std::move(stream.mutable_head());
  boost::system::error_code failed;
  if (!co_await stream.read_rest(answer.body, failed)) {
    answer.status = CoreApiAnswer::Status::body_failed;
    // Drops the part that did arrive, so a truncated body cannot be taken for a whole one.
    answer.body.clear();
    answer.error = safe_client_error(stream.error(), key);
  }
  co_return answer;
}

// US-ASCII can share the Latin-1 path because bytes below 0x80 are the same in both.
std::string upstream_text(const UpstreamHead& head, std::string_view body) {
  std::string charset;
  if (auto type = head.header("content-type")) charset = charset_of(*type);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" ||
      charset == "us-ascii" || charset == "ascii") {
    return latin1_to_utf8(body);
  }
  return sanitize_utf8(body);
}

}  // namespace reelkeep
