// A connection's request loop: waiting for a request, reading and checking its head, reading
// or skipping its body, running the pipeline on it, and its deadlines.
#include "proxy/http/connection.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <span>
#include <utility>

#include "proxy/runtime/log.hpp"
#include "proxy/runtime/socket_read.hpp"

namespace reelkeep {

namespace {

constexpr std::size_t DRAIN_LIMIT = 1024 * 1024;
// What the wait for the next request reads at once (the head parser reads on from there).
constexpr std::size_t IDLE_READ_BYTES = 16 * 1024;
// Requests answered from what one read brought before the connection lets others go first.
constexpr std::size_t BUFFERED_BEFORE_YIELD = 16;

bool is_decimal(std::string_view v) {
  if (v.empty() || v.size() > 19) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  return ascii_iequals(a, b);
}

// Text for a log line: control characters become spaces, so that it stays one line.
std::string one_line(std::string text) {
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = ' ';
  }
  return text;
}

}  // namespace

// Reads the body of the request in progress straight from the connection.
class HttpConnectionBody final : public BodyReader {
 public:
  HttpConnectionBody(std::shared_ptr<HttpConnection> conn, HttpConnection::Parser& parser,
                     bool expect_continue)
      : conn_(std::move(conn)), parser_(parser), expect_continue_(expect_continue) {}
  asio::awaitable<BodyRead> read(std::size_t limit) override {
    if (expect_continue_ && !parser_.is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::system::error_code ec;
      {
        // Bounded like every write: a client that stopped reading cannot hold the handler here.
        const HttpConnection::Deadline write(*conn_, conn_->server_->limits.write_stall_timeout);
        co_await asio::async_write(conn_->socket_, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) co_return BodyRead{BodyRead::Status::failed, {}, ec.message()};
    }
    auto read = co_await conn_->read_body(parser_, std::min(limit, BODY_LIMIT));
    if (read.ok()) conn_->request_complete_ = true;
    co_return read;
  }
  // The connection's watcher cancels the whole handler when the client leaves, so this only
  // makes it watch from now on instead of from the watchdog's next tick.
  asio::awaitable<void> client_gone() override {
    conn_->watch_request_now();
    co_await wait_until_cancelled();
  }

 private:
  std::shared_ptr<HttpConnection> conn_;
  HttpConnection::Parser& parser_;
  bool expect_continue_;
};

asio::awaitable<void> HttpConnection::watchdog() {
  auto self = shared_from_this();
  // Checks the deadline a few times per shortest limit (at most once a second), so a timeout
  // fires at most one tick late.
  const auto& l = server_->limits;
  const auto shortest = std::min({l.header_timeout, l.body_stall_timeout, l.idle_timeout});
  const auto tick = std::clamp<std::chrono::milliseconds>(
      shortest / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  while (!closed_) {
    timer_.expires_after(tick);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) break;
    if (Clock::now() >= deadline_) {
      close();
      break;
    }
    if (in_pipeline_ && request_complete_ && !request_watch_) watch_request();
  }
}

asio::awaitable<void> HttpConnection::answer_and_close(unsigned status, std::string_view text,
                                                       unsigned version) {
  http::response<http::string_body> res;
  res.result(status);
  res.version(version == 10 ? 10 : 11);
  res.set(http::field::content_type, TEXT_PLAIN);
  res.keep_alive(false);
  res.body() = std::string(text);
  res.prepare_payload();
  const Deadline write(*this, server_->limits.write_stall_timeout);
  boost::system::error_code ec;
  co_await http::async_write(socket_, res, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<BodyRead> HttpConnection::read_body(Parser& parser, std::size_t limit) {
  std::string out;
  char chunk[16384];
  while (!parser.is_done()) {
    boost::system::error_code ec;
    const std::size_t n = co_await read_body_piece(parser, chunk, ec);
    if (ec) co_return BodyRead{BodyRead::Status::failed, {}, ec.message()};
    if (out.size() + n > limit) {
      co_return BodyRead{BodyRead::Status::too_large, {}, "length limit exceeded"};
    }
    out.append(chunk, n);
  }
  co_return BodyRead{BodyRead::Status::ok, std::move(out), {}};
}

asio::awaitable<bool> HttpConnection::drain(Parser& parser) {
  std::size_t total = 0;
  char chunk[16384];
  while (!parser.is_done()) {
    boost::system::error_code ec;
    total += co_await read_body_piece(parser, chunk, ec);
    if (ec) co_return false;
    if (total > DRAIN_LIMIT) co_return false;
  }
  co_return true;
}

asio::awaitable<std::size_t> HttpConnection::read_body_piece(Parser& parser, std::span<char> chunk,
                                                             boost::system::error_code& ec) {
  parser.get().body().data = chunk.data();
  parser.get().body().size = chunk.size();
  {
    const Deadline body(*this, server_->limits.body_stall_timeout);
    co_await http::async_read_some(socket_, buffer_, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec == http::error::need_buffer) ec = {};
  if (ec) {
    body_broken_ = true;
    co_return 0;
  }
  co_return chunk.size() - parser.get().body().size;
}

asio::awaitable<Response> HttpConnection::answer(Request& req, bool body_complete,
                                                 bool& client_gone) {
  // The handler at work is bounded by its own limits (the upstream's, the body's), not by any
  // of the connection's.
  const Deadline handler(*this);
  in_pipeline_ = true;
  request_complete_ = body_complete;
  Response res;
  std::optional<std::string> failure;
  try {
    res = co_await server_->pipeline(req);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  in_pipeline_ = false;
  if (auto watch = std::move(request_watch_)) {
    watch->finished = true;
    watch->park.cancel();
    client_gone = watch->client_gone;
    // Ends the watcher's pending look at the socket (nothing else reads it now).
    if (!client_gone) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    }
  }
  if (failure && !client_gone) {
    // The last resort: an exception that escapes a handler is answered, and logged once.
    log_line("[proxy] Internal error on {} {}: {}", req.method_string(), req.path(),
             one_line(*failure));
    res = text_response(500, "Internal error");
  }
  co_return res;
}

asio::awaitable<void> HttpConnection::run() {
  auto self = shared_from_this();
  server_->add(this);
  struct Unregister {
    ServerShared& s;
    HttpConnection* c;
    ~Unregister() { s.remove(c); }
  } unregister{*server_, this};

  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  socket_.non_blocking(true, ignored);
  enable_draining_reads(socket_);
  asio::co_spawn(socket_.get_executor(), watchdog(), asio::detached);

  const auto& limits = server_->limits;
  std::size_t buffered_in_a_row = 0;
  for (;;) {
    // The next request: what is buffered already, or a read that waits for it.
    if (server_->stopping) break;
    if (buffer_.size() == 0) {
      buffered_in_a_row = 0;
      // Reading (rather than waiting for readiness) spares re-arming the socket: a read that
      // finds nothing waits for the next edge, and once the kernel has said the socket is empty
      // the read waits for it without trying (socket_read).
      boost::system::error_code ec;
      std::size_t n = 0;
      {
        const Deadline idle(*this, limits.idle_timeout);
        idle_ = true;
        n = co_await socket_.async_read_some(DrainingRead(buffer_.prepare(IDLE_READ_BYTES)),
                                             asio::redirect_error(asio::use_awaitable, ec));
        idle_ = false;
      }
      buffer_.commit(n);
      if (ec || n == 0 || server_->stopping) break;
    } else if (++buffered_in_a_row % BUFFERED_BEFORE_YIELD == 0) {
      // Requests that came together are answered in turn, and an answer the socket takes at
      // once never passes through the loop: now and then the loop's other connections go first.
      co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    }

    // The parser keeps a reference to this callback, so it must outlive the parser.
    auto on_chunk = [max = limits.chunk_extension_bytes](std::uint64_t, std::string_view ext,
                                                         boost::system::error_code& ec) {
      if (ext.size() > max) ec = http::error::bad_chunk_extension;
    };
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser.body_limit(boost::none);
    parser.on_chunk_header(on_chunk);

    // A head that arrived whole (the usual case) is parsed where it lies; the general read
    // would only parse the same bytes, then post its completion through the loop's queue.
    boost::system::error_code ec;
    buffer_.consume(parser.put(buffer_.data(), ec));
    if (ec == http::error::need_more) {
      ec = {};
      const Deadline rest_of_head(*this, limits.header_timeout);
      co_await http::async_read_header(socket_, buffer_, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await answer_and_close(431, "Request header fields too large", 11);
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
                 ec != asio::error::bad_descriptor) {
        co_await answer_and_close(400, "Bad request", 11);
      }
      break;
    }

    auto& head = parser.get();
    const unsigned version = head.version() == 10 ? 10 : 11;
    // Framing checks beyond the parser's own.
    std::size_t field_count = 0, lengths = 0, encodings = 0;
    bool bad_framing = false;
    for (const auto& f : head.base()) {
      ++field_count;
      if (f.name() == http::field::content_length) {
        ++lengths;
        if (!is_decimal(f.value())) bad_framing = true;
      } else if (f.name() == http::field::transfer_encoding) {
        ++encodings;
        if (!iequals(f.value(), "chunked")) bad_framing = true;
      }
    }
    if (field_count > limits.header_fields) {
      co_await answer_and_close(431, "Request header fields too large", version);
      break;
    }
    if (bad_framing || lengths > 1 || encodings > 1 || (lengths > 0 && encodings > 0)) {
      co_await answer_and_close(400, "Bad request", version);
      break;
    }

    const bool head_request = head.method() == http::verb::head;
    bool keep_alive = head.keep_alive() && !(version == 10 && encodings > 0);
    const auto expect = head[http::field::expect];
    const bool expects_continue = ascii_iequals(expect, "100-continue");
    const bool expects_something = !expect.empty();
    // The request takes the parsed fields over (the parser no longer needs them).
    std::string method_text(head.method_string());
    std::string target(head.target());
    const auto method = head.method();
    Request req(method, std::move(method_text), std::move(target), std::move(head.base()), version);
    req.set_body_reader(std::make_shared<HttpConnectionBody>(self, parser, expects_continue));
    if (parser.is_done()) req.set_no_body();

    body_broken_ = false;
    bool client_gone = false;
    Response res = co_await answer(req, parser.is_done(), client_gone);
    if (client_gone) break;

    if (!parser.is_done() && !body_broken_) {
      // An unread body: skip a small one to keep the connection, close for anything larger. A
      // client waiting for "100 Continue" never sends it, so that connection closes too.
      const bool declared_small =
          !parser.content_length() || *parser.content_length() <= DRAIN_LIMIT;
      keep_alive = keep_alive && declared_small && !expects_something;
      if (keep_alive && !co_await drain(parser)) keep_alive = false;
    }
    if (body_broken_) {
      // A body cut short: whatever the handler made of it is not sent, and the connection ends
      // here (a peer that only closed its sending side still gets an answer).
      res.stream.reset();
      co_await answer_and_close(400, "Bad request", version);
      break;
    }
    if (server_->stopping) keep_alive = false;

    bool ok;
    if (res.streamed()) {
      ok = co_await write_streamed(res, head_request, version, keep_alive);
    } else {
      // Usually written at once, with no coroutine of its own; the head's buffer is the
      // connection's, reused answer after answer.
      WholeRest rest;
      const auto done =
          write_whole_now(res, head_request, version, keep_alive, false, head_buffer_, rest);
      ok = done ? *done : co_await write_rest(res, head_buffer_, rest);
    }
    if (!ok || !keep_alive) break;
  }
  closed_ = true;
  timer_.cancel();
  close();
}

}  // namespace reelkeep
