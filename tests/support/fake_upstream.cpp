/*
 * Serves HTTP on loopback with blocking calls: one thread accepts, and each connection gets a
 * thread of its own that reads a request, records it and sends what the current responder returns.
 * The mutex guards the responder, the recorded requests and the lists of sockets and threads,
 * while the stop flag and the byte count are atomic. Shutting down wakes the blocked threads first
 * and joins them afterwards.
 */
#include "support/fake_upstream.hpp"

#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>

namespace reelkeep::test {

using boost::asio::ip::tcp;

FakeUpstream::FakeUpstream(unsigned short port) : acceptor_(ioc_) {
  tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
  acceptor_.open(ep.protocol());
  // Lets a fixed port such as 3002 be bound again while connections of an earlier test are still
  // in TIME_WAIT.
  acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  responder_ = [](const RecordedRequest&) { return FakeResponse{200, {}, "ok", {}, {}}; };
  // Started last, since the thread uses the listening acceptor and its connections need a
  // responder.
  accept_thread_ = std::thread([this] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mutex_);
      open_sockets_.push_back(socket.native_handle());
      connection_threads_.emplace_back(
          [this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  });
}

FakeUpstream::~FakeUpstream() {
  // Set before any socket is shut down, so that a woken thread finds it and returns.
  stopping_ = true;
  boost::system::error_code ec;
  // The shutdown wakes the accepting thread; the acceptor is closed only once that thread has
  // left it (closing it under a blocked accept() races with the accept).
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  accept_thread_.join();
  acceptor_.close(ec);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_sockets_) ::shutdown(fd, SHUT_RDWR);
    // The threads are joined outside the lock, because serve() takes the same mutex and a join
    // under it could wait for ever.
    threads.swap(connection_threads_);
  }
  for (auto& t : threads) t.join();
}

// Applies from the next request on, also on connections already open, since serve() fetches the
// responder anew each time.
void FakeUpstream::respond(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<RecordedRequest> FakeUpstream::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeUpstream::serve(tcp::socket socket) {
  // Kept across requests: bytes read past the end of one request are the start of the next.
  boost::beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(socket, buffer, parser, ec);
    if (ec || stopping_) return;
    auto& req = parser.get();
    RecordedRequest recorded{std::string(req.method_string()), std::string(req.target()),
                             req.base(), req.body()};
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is made, so a client that has its response will find the
      // request in requests().
      requests_.push_back(recorded);
      responder = responder_;
    }
    // Called on a copy and without the lock, so a responder may block, or call requests() or
    // respond() itself.
    FakeResponse answer = responder(recorded);
    const bool head = req.method() == http::verb::head;
    if (answer.chunks.empty()) {
      http::response<http::string_body> res;
      res.result(answer.status);
      res.version(11);
      // A Content-Length given by the test is sent as it stands, even if it differs from the body;
      // otherwise prepare_payload() works it out, 2 for "ok".
      bool has_length = false;
      for (const auto& [n, v] : answer.headers) {
        res.insert(n, v);
        if (boost::beast::iequals(n, "Content-Length")) has_length = true;
      }
      res.body() = answer.body;
      if (!has_length) res.prepare_payload();
      res.keep_alive(req.keep_alive());
      http::response_serializer<http::string_body> sr(res);
      // A HEAD answer keeps its Content-Length but sends no body, and no bytes are counted for it.
      if (head) {
        http::write_header(socket, sr, ec);
      } else {
        http::write(socket, sr, ec);
        bytes_sent_ += answer.body.size();
      }
      if (ec) return;
      if (!req.keep_alive()) return;
      continue;
    }
    // Streamed answer.
    http::response<http::empty_body> res;
    res.result(answer.status);
    res.version(11);
    bool has_length = false;
    for (const auto& [n, v] : answer.headers) {
      res.insert(n, v);
      if (boost::beast::iequals(n, "Content-Length")) has_length = true;
    }
    if (!has_length) res.chunked(true);
    // A streamed answer ends its connection, whatever the client asked for.
    res.keep_alive(false);
    http::response_serializer<http::empty_body> sr(res);
    http::write_header(socket, sr, ec);
    if (ec) return;
    bool first = true;
    for (const auto& chunk : answer.chunks) {
      if (!first && answer.chunk_delay.count() > 0) std::this_thread::sleep_for(answer.chunk_delay);
      first = false;
      if (stopping_) return;
      if (has_length) {
        boost::asio::write(socket, boost::asio::buffer(chunk), ec);
      } else {
        // Adds the chunk framing: "abc" goes out as 3, CR LF, abc, CR LF.
        boost::asio::write(socket, http::make_chunk(boost::asio::buffer(chunk)), ec);
      }
      if (ec) return;
      // Counted after each write and without the framing, so the number stops growing while a
      // client that does not read blocks the write.
      bytes_sent_ += chunk.size();
    }
    if (!has_length) boost::asio::write(socket, http::make_chunk_last(), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    return;
  }
}

}  // namespace reelkeep::test
