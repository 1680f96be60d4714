// A stand-in backend service: records what reaches it and answers as each test says.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace reelkeep::test {

namespace http = boost::beast::http;

struct RecordedRequest {
  std::string method;
  std::string target;
  http::fields headers;
  std::string body;
  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  bool has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
};

struct FakeResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is sent as these chunks (chunked encoding unless a Content-Length
  // header is given), with `chunk_delay` before each one after the first.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
};

class FakeUpstream {
 public:
  using Responder = std::function<FakeResponse(const RecordedRequest&)>;

  // Port 0 picks a free one.
  explicit FakeUpstream(unsigned short port = 0);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  unsigned short port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void respond(Responder responder);
  std::vector<RecordedRequest> requests() const;
  // Body bytes written to clients so far (for backpressure checks).
  std::size_t bytes_sent() const { return bytes_sent_; }

 private:
  void serve(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  Responder responder_;
  std::vector<RecordedRequest> requests_;
  std::atomic<std::size_t> bytes_sent_{0};
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::vector<std::thread> connection_threads_;
  std::vector<int> open_sockets_;
};

}  // namespace reelkeep::test
