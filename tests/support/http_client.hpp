// A small blocking HTTP/1.1 client for tests.
#pragma once

#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace reelkeep::test {

namespace http = boost::beast::http;

struct HttpResult {
  unsigned status = 0;
  http::fields headers;
  std::string body;
  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  bool has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends one request on a fresh connection and reads the whole answer. A "Host" entry in
// `headers` replaces the default one; a Host of "" sends none.
HttpResult http_request(unsigned short port, std::string_view method, std::string_view target,
                        const Headers& headers = {}, std::string body = {});

// Writes raw bytes and returns everything the server sends until it closes the connection or
// `wait` passes without more data.
std::string raw_exchange(unsigned short port, std::string_view bytes,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

}  // namespace reelkeep::test
