// The direct transport's exchange: a pooled or fresh connection, the request written to it,
// the answer's head read (1xx skipped, unparsable header lines dropped) and the retry on a
// pooled connection the upstream had closed.
#include "proxy/upstream/direct_exchange.hpp"

namespace reelkeep::direct {

namespace {

constexpr std::size_t HEADER_LIMIT = 100 * 1024;

}  // namespace

// What a failed read of the answer was, in the words of the client.
std::string describe_read_error(const error_code& ec, bool got_some) {
  if (ec == http::error::end_of_stream) {
    return got_some ? "Connection closed in the middle of the answer" : "Empty reply from server";
  }
  if (ec == http::error::partial_message) return "Connection closed in the middle of the answer";
  if (ec == http::error::header_limit) return "Answer headers too large";
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return "Invalid answer from the upstream: " + ec.message();
  }
  return "Recv failure: " + ec.message();
}

namespace {

// An answer's head that the strict parser refused because of a header line holding control
// characters: drops such lines (their values would be left out of any answer anyway) and keeps
// everything else in place. False when there was nothing to drop.
bool drop_unparsable_header_lines(beast::flat_buffer& buffer) {
  const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  const auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  const auto first = data.find("\r\n");
  std::string head(data.substr(0, first + 2));
  bool dropped = false;
  for (std::size_t pos = first + 2; pos < end + 2;) {
    const auto eol = data.find("\r\n", pos);
    const auto line = data.substr(pos, eol + 2 - pos);
    const bool bad = std::any_of(line.begin(), line.end() - 2, [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return (u < 32 && c != '\t') || u == 127;
    });
    if (bad) {
      dropped = true;
    } else {
      head.append(line);
    }
    pos = eol + 2;
  }
  if (!dropped) return false;
  head.append(data.substr(end + 2));
  buffer.consume(buffer.size());
  auto space = buffer.prepare(head.size());
  std::memcpy(space.data(), head.data(), head.size());
  buffer.commit(head.size());
  return true;
}

bool is_dead_connection(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

}  // namespace

// Sends the request and reads the final answer's head (1xx answers are skipped). A reused
// connection found closed while the request was written (so the upstream never had all of it)
// is replaced by a fresh one, once; so is one closed after the request went out but before any
// byte of the answer arrived, when the request is `idempotent` (the upstream may have acted on
// it before the connection died). An `isolated` request always takes a fresh connection.
asio::awaitable<Exchange> exchange(LoopPool& pool, Watch& watch, const Target& target,
                                   const std::string& head, const std::string* body,
                                   bool head_method, bool idempotent, bool isolated,
                                   std::chrono::milliseconds connect_timeout,
                                   std::size_t read_bytes) {
  Exchange x;
  const auto ex = co_await asio::this_coro::executor;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = attempt == 0 && !isolated ? pool.take(target.endpoint) : nullptr;
    const bool reused = conn != nullptr;
    error_code ec;
    auto fail = [&](error_code code, std::string text) {
      pool.attach(watch, -1, std::nullopt);
      const bool cut = watch.cut != Watch::none;
      x.code = cut ? watch.cut_code() : code;
      x.error = cut ? watch.cut_text() : std::move(text);
      return std::move(x);
    };
    if (reused) {
      pool.attach(watch, conn->socket.native_handle(), std::nullopt);
    } else {
      conn = std::make_unique<Conn>(ex);
      conn->endpoint = target.endpoint;
      conn->socket.open(target.endpoint.protocol(), ec);
      if (ec) co_return fail(ec, "Could not open a socket: " + ec.message());
      conn->socket.set_option(tcp::no_delay(true), ec);
      conn->socket.non_blocking(true, ec);  // a request is written at once when it fits
      enable_draining_reads(conn->socket);
      pool.attach(watch, conn->socket.native_handle(), connect_timeout);
      co_await conn->socket.async_connect(target.endpoint,
                                          asio::redirect_error(asio::use_awaitable, ec));
      pool.connected(watch);
      if (ec) {
        co_return fail(ec, fmt::format("Failed to connect to {} port {}: {}",
                                       target.endpoint.address().to_string(),
                                       target.endpoint.port(), ec.message()));
      }
    }

    WriteBuffers out{asio::buffer(head), body ? asio::buffer(*body) : asio::const_buffer()};
    if (!write_now(conn->socket, out, ec) && !ec) {
      co_await asio::async_write(conn->socket, out, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      if (reused && watch.cut == Watch::none && is_dead_connection(ec)) {
        pool.attach(watch, -1, std::nullopt);
        continue;
      }
      co_return fail(ec, "Send failure: " + ec.message());
    }

    bool first = true;
    for (;;) {
      // The whole head first, then the parser over it: a head the parser refuses is still in
      // the buffer, so lines it cannot take can be dropped and the rest parsed again.
      bool got_some = conn->buffer.size() > 0;
      std::size_t head_end = std::string_view::npos;
      for (;;) {
        const std::string_view data(static_cast<const char*>(conn->buffer.data().data()),
                                    conn->buffer.size());
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string_view::npos) break;
        if (data.size() >= HEADER_LIMIT) {
          co_return fail(UpstreamErrc::header_too_large, "Answer headers too large");
        }
        const std::size_t n =
            co_await conn->socket.async_read_some(DrainingRead(conn->buffer.prepare(read_bytes)),
                                                  asio::redirect_error(asio::use_awaitable, ec));
        conn->buffer.commit(n);
        if (n > 0) got_some = true;
        if (!ec) continue;
        if (ec == asio::error::operation_aborted && watch.cut == Watch::none) {
          co_return fail(ec, ec.message());  // cancelled: nobody waits for the answer
        }
        if (reused && idempotent && first && !got_some && watch.cut == Watch::none &&
            is_dead_connection(ec)) {
          break;
        }
        if (ec == asio::error::eof)
          ec = got_some || !first ? http::error::partial_message : http::error::end_of_stream;
        co_return fail(ec, describe_read_error(ec, got_some || !first));
      }
      if (!got_some) {
        pool.attach(watch, -1, std::nullopt);
        break;  // a dead pooled connection: try once more on a fresh one
      }
      const std::string_view data(static_cast<const char*>(conn->buffer.data().data()),
                                  conn->buffer.size());
      const std::size_t head_size = head_end + 4;
      if (auto plain = read_plain_answer(data.substr(0, head_size), head_method)) {
        conn->buffer.consume(head_size);
        x.conn = std::move(conn);
        x.plain = std::move(plain);
        co_return x;
      }
      std::unique_ptr<Parser> parser;
      for (int pass = 0; pass < 2; ++pass) {
        parser = std::make_unique<Parser>();
        parser->header_limit(HEADER_LIMIT);
        parser->body_limit(boost::none);
        if (head_method) parser->skip(true);
        ec = {};
        const std::size_t used = parser->put(conn->buffer.data(), ec);
        if (ec == UpstreamErrc::header_too_large) {
          // A header name or value longer than an answer may carry.
          co_return fail(ec, "Answer header field too large");
        }
        if (!ec) {
          conn->buffer.consume(used);
          break;
        }
        if (pass > 0 || (ec != http::error::bad_value && ec != http::error::bad_field) ||
            !drop_unparsable_header_lines(conn->buffer)) {
          break;
        }
      }
      if (ec) co_return fail(ec, describe_read_error(ec, true));
      first = false;
      const unsigned status = parser->head.status;
      if (status >= 100 && status < 200 && status != 101) continue;
      x.conn = std::move(conn);
      x.parser = std::move(parser);
      co_return x;
    }
  }
  x.code = http::error::end_of_stream;
  x.error = "Connection closed by the upstream before it answered";
  pool.attach(watch, -1, std::nullopt);
  co_return x;
}

}  // namespace reelkeep::direct
