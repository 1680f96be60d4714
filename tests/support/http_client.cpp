/*
 * Gives tests two ways to talk to a server on loopback, each on a fresh connection. One builds a
 * proper request and parses the answer; the other sends bytes untouched and returns whatever comes
 * back, for input an HTTP library would not produce.
 */
#include "support/http_client.hpp"

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>

namespace reelkeep::test {

using boost::asio::ip::tcp;

HttpResult http_request(unsigned short port, std::string_view method, std::string_view target,
                        const Headers& headers, std::string body) {
  boost::asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool host_given = false;
  for (const auto& [name, value] : headers) {
    if (boost::beast::iequals(name, "Host")) {
      // Noted even when the value is empty, so that the default Host is not added below.
      host_given = true;
      if (value.empty()) continue;
    }
    req.insert(name, value);
  }
  if (!host_given) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Set after the caller's headers, so it replaces any Connection entry among them.
  req.set(http::field::connection, "close");
  // An empty POST or PUT still goes through prepare_payload(), which gives it Content-Length: 0.
  const bool has_body = !body.empty() || method == "POST" || method == "PUT";
  req.body() = std::move(body);
  if (has_body) req.prepare_payload();
  http::write(socket, req);

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // A HEAD answer may announce a length without a body; the parser would otherwise wait for those
  // bytes.
  parser.skip(method == "HEAD");
  // Connect, write and read errors throw; just the shutdown below ignores its error, as the server
  // may have closed first.
  http::read(socket, buffer, parser);
  auto& res = parser.get();
  HttpResult out;
  out.status = res.result_int();
  out.headers = res.base();
  out.body = std::move(res.body());
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

std::string raw_exchange(unsigned short port, std::string_view bytes,
                         std::chrono::milliseconds wait) {
  boost::asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  boost::system::error_code ec;
  // A write error is not reported: the server may refuse and close early, and its reply is still
  // read.
  boost::asio::write(socket, boost::asio::buffer(bytes.data(), bytes.size()), ec);
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    // The wait starts afresh after each read, so it limits the silence and not the whole exchange.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
    auto n = socket.read_some(boost::asio::buffer(buf), ec);
    if (ec || n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace reelkeep::test
