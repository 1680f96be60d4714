#include "proxy/forwarding/proxy_to.hpp"

#include <fmt/format.h>

#include <boost/beast/core/string.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy/runtime/config.hpp"
#include "proxy/runtime/log.hpp"
#include "proxy/upstream/client.hpp"
#include "proxy/upstream/header_rules.hpp"
#include "proxy/upstream/target.hpp"

namespace reelkeep {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view or_dash(std::optional<std::string_view> value) {
  if (!value || !is_visible_ascii(*value)) return "-";
  return *value;
}

long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

// Bytes as text for a log line: invalid UTF-8 becomes U+FFFD, and control characters are
// escaped so that the line stays one line.
std::string loggable_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if ((c < 32 && c != '\t') || c == 127) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      need = 2;
    } else if (c == 0xED) {
      need = 2, hi = 0x9F;
    } else if (c == 0xF0) {
      need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3, hi = 0x8F;
    }
    std::size_t j = i + 1;
    bool ok = need > 0;
    for (int k = 0; ok && k < need; ++k, ++j) {
      const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (j >= n || b[j] < l || b[j] > h) ok = false;
      if (!ok) break;
    }
    if (ok) {
      out.append(bytes.substr(i, j - i));
      i = j;
    } else {
      out += "\xEF\xBF\xBD";
      i = std::max(j, i + 1);
    }
  }
  return out;
}

namespace {

// Appends `text` with every byte that may not stand in a request line as it is (controls,
// space, non-ASCII) and "#" (which would end the URL there) percent-encoded; everything else,
// existing escapes included, passes unchanged.
void append_target_text(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  auto plain = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && c != '#';
  };
  while (!text.empty()) {
    // A run of bytes that pass as they are, then one that is encoded.
    std::size_t run = 0;
    while (run < text.size() && plain(text[run])) ++run;
    out.append(text.data(), run);
    if (run == text.size()) break;
    const auto u = static_cast<unsigned char>(text[run]);
    const char escape[3] = {'%', hex[u >> 4], hex[u & 15]};
    out.append(escape, 3);
    text.remove_prefix(run + 1);
  }
}

// The key as a query value: every character outside the unreserved set is percent-encoded, so
// that "&", "#", "+" or a space in it arrive as part of the key. The key is looked up on every
// call (a changed key takes effect at once); it is encoded again only when it changed.
const std::string& encoded_api_key() {
  thread_local std::string key, encoded;
  thread_local bool known = false;
  if (refresh_api_key(key) || !known) {
    encoded = boost::urls::encode(key, boost::urls::unreserved_chars);
    known = true;
  }
  return encoded;
}

}  // namespace

std::string upstream_url(std::string_view base_url, std::string_view path, std::string_view query,
                         bool attach_api_key) {
  std::string url;
  const std::string_view key = attach_api_key ? std::string_view(encoded_api_key()) : "";
  url.reserve(base_url.size() + path.size() + query.size() + key.size() + 10);
  url.append(base_url);
  // The base URL's authority is the only one: a path that does not begin with "/" ("@host:port",
  // ":port") is put under the root rather than joined to the authority.
  if (!path.starts_with('/')) url += '/';
  append_target_text(url, path);
  if (attach_api_key) url.append("?api_key=").append(key);
  bool has_question = url.find('?') != std::string::npos;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const auto amp = query.find('&', pos);
    const auto piece = query.substr(pos, amp == std::string_view::npos ? query.npos : amp - pos);
    if (!piece.empty() && !(attach_api_key && piece.starts_with("api_key="))) {
      url += has_question ? '&' : '?';
      has_question = true;
      append_target_text(url, piece);
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return url;
}

namespace {

HeaderList upstream_headers(const http::fields& fields) {
  ConnectionTokens connection;
  std::size_t count = 0;
  for (const auto& f : fields) {
    ++count;
    if (f.name() == http::field::connection) connection.add(f.value());
  }
  HeaderList out;
  out.reserve(count);
  for (const auto& f : fields) {
    const std::string_view name = f.name_string();
    const std::string_view value = f.value();
    if (is_dropped_request_field(f.name()) || connection.names(name)) continue;
    if (!is_valid_utf8(value)) continue;
    out.emplace_back(name, value);
  }
  return out;
}

// Leaves out what must not reach the caller: the transfer encoding, hop-by-hop headers (and those
// the Connection header names), names that are not tokens and values with control characters
// (unless the lines are known to be `checked` for those).
void filter_response_headers(HeaderFields& fields, bool checked) {
  // The tokens point into the values, which stay where they are while lines are erased.
  const ConnectionTokens connection = connection_tokens(fields);
  for (auto it = fields.begin(); it != fields.end();) {
    const auto field = *it;
    const std::string_view name = field.name_string();
    // Every dropped name is one the parser knows; an unknown one need only be a token.
    const bool known = field.name() != http::field::unknown;
    const bool drop =
        (known ? is_dropped_answer_field(field.name()) : !checked && !is_http_token(name)) ||
        connection.names(name) || (!checked && has_control_char(field.value()));
    it = drop ? fields.erase(it) : std::next(it);
  }
}

// A redirect that was not followed goes to the caller as the backend sent it, but for the key:
// a backend that echoes its query into the Location would hand it to the page.
void hide_api_key(HeaderFields& fields) {
  std::vector<std::string> locations;
  bool changed = false;
  for (const auto& f : fields) {
    if (f.name() != http::field::location) continue;
    locations.push_back(without_query_param(f.value(), "api_key"));
    changed = changed || locations.back() != f.value();
  }
  if (!changed) return;
  fields.erase(http::field::location);
  for (const auto& l : locations) fields.insert(http::field::location, l);
}

}  // namespace

asio::awaitable<Response> proxy_to(const ProxyState& state, Request& req, std::string_view base_url,
                                   bool attach_api_key) {
  const auto start = Clock::now();
  const std::string_view path = req.path();
  const std::string_view method = req.method_string();
  const std::string_view label = base_url == state.backends.core_api ? "core api" : "glyphden";
  const auto range = req.header("range");

  UpstreamRequest up;
  up.url = upstream_url(base_url, path, req.query(), attach_api_key);
  log_pieces({"[proxy] --> ", method, " ", path, " (", label, ") range=", or_dash(range)});

  // Every method goes out as the client wrote it (the server admits tokens only); CONNECT and
  // TRACE never get this far.
  up.method = method;
  up.headers = upstream_headers(req.headers());

  // A body cut short is never forwarded, not even in part; an over-long one goes out empty.
  BodyRead body = req.without_body() ? BodyRead{} : co_await req.read_body(FORWARD_BODY_LIMIT);
  if (body.status == BodyRead::Status::failed) {
    log_line("[proxy] <-- {} {} ERR {}ms: request body: {}", method, path, elapsed_ms(start),
             body.error);
    co_return text_response(400, "Bad request");
  }
  if (body.ok() && !body.data.empty()) {
    if (req.method() == http::verb::post && path.find("/unbind") != std::string_view::npos) {
      log_line("[proxy] UNBIND body: {}", loggable_text(body.data));
    }
    up.body = std::move(body.data);
  } else if (up.method == "POST" || up.method == "PUT" || up.method == "PATCH") {
    up.body.emplace();  // announced as empty (Content-Length: 0)
  }

  const bool streaming_flag = path.find("/video") != std::string_view::npos || range.has_value();
  up.large_body = streaming_flag;

  if (!state.client) {
    log_line("[proxy] <-- {} {} ERR {}ms: {}", method, path, elapsed_ms(start),
             "no upstream client");
    co_return text_response(502, "Proxy error: no upstream client");
  }
  auto opened = co_await state.client->open(std::move(up));
  if (!opened.ok()) {
    // A cancelled request has nobody to answer: its client left.
    if (!opened.cancelled()) {
      log_line("[proxy] <-- {} {} ERR {}ms: {}", method, path, elapsed_ms(start), opened.error);
    }
    co_return text_response(502, "Proxy error: " + opened.error);
  }
  std::unique_ptr<UpstreamStream> stream = std::move(*opened.value);
  UpstreamHead& head = stream->mutable_head();
  const unsigned status = head.status >= 100 && head.status <= 999 ? head.status : 500;

  // The four values looked at, in one pass over the headers (the first of each counts).
  std::optional<std::string_view> content_type, up_length, up_ranges, up_range;
  for (const auto& f : head.headers) {
    auto pick = [&](std::optional<std::string_view>& slot) {
      if (!slot) slot = f.value();
    };
    switch (f.name()) {
      case http::field::content_type:
        pick(content_type);
        break;
      case http::field::content_length:
        pick(up_length);
        break;
      case http::field::accept_ranges:
        pick(up_ranges);
        break;
      case http::field::content_range:
        pick(up_range);
        break;
      default:
        break;
    }
  }
  const std::string_view ctype =
      content_type && is_visible_ascii(*content_type) ? *content_type : std::string_view();
  const bool streamed =
      streaming_flag || ctype.starts_with("video/") || ctype == "application/octet-stream";
  const auto cl = or_dash(up_length);
  const auto ar = or_dash(up_ranges);
  const auto cr = or_dash(up_range);

  if (streamed) {
    log_pieces({"[proxy] <-- ", method, " ", path, " ", status, " streaming ", elapsed_ms(start),
                "ms cl=", cl, " ar=", ar, " cr=", cr});
    try {
      Response res;
      res.status = status;
      filter_response_headers(head.headers, head.lines_checked);
      if (attach_api_key) hide_api_key(head.headers);
      res.headers = std::move(head.headers);
      res.stream = std::move(stream);  // the body passes through as it arrives
      co_return res;
    } catch (const std::exception& e) {
      log_line("[proxy] Error building streaming response: {}", e.what());
      co_return text_response(500, "Proxy error");
    }
  }

  // A body that came whole with the head (the usual small answer) is taken as it lies.
  std::string data;
  bool last = false;
  if (const auto ready = stream->peek_ready(last); last) {
    data.assign(ready);
    stream->drop_ready(ready.size());
  }
  boost::system::error_code failed;
  if (!last && !co_await stream->read_rest(data, failed)) {
    log_line("[proxy] Error reading response body: {}", stream->error());
    co_return text_response(502, "Error reading response");
  }
  const auto elapsed = elapsed_ms(start);
  if (req.method() == http::verb::post && path.find("/unbind") != std::string_view::npos) {
    log_line("[proxy] UNBIND response: {} {}", status, loggable_text(data));
  }
  try {
    Response res;
    res.status = status;
    // Logged before the headers are filtered: the values shown live in them.
    log_pieces({"[proxy] <-- ", method, " ", path, " ", status, " ", data.size(), " ", elapsed,
                "ms cl=", cl, " ar=", ar, " cr=", cr});
    filter_response_headers(head.headers, head.lines_checked);
    if (attach_api_key) hide_api_key(head.headers);
    res.headers = std::move(head.headers);
    res.body = std::move(data);
    co_return res;
  } catch (const std::exception& e) {
    log_line("[proxy] Error building response: {}", e.what());
    co_return text_response(500, "Proxy error");
  }
}

}  // namespace reelkeep
