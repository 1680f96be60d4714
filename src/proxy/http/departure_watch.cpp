// The departure watcher: notices a client that left while its request is at work (a handler
// waiting on an upstream, a streamed body waiting on its source) and cancels that work.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/http/connection.hpp"

namespace reelkeep {

// Completes when the peer has closed or reset the connection. Pipelined request bytes mean the
// client is still there: the watcher then parks until the stream ends.
asio::awaitable<void> watch_client(std::shared_ptr<HttpConnection> conn,
                                   std::shared_ptr<StreamWatch> watch) {
  while (!watch->finished) {
    // A peeking read rather than a readiness wait: it consumes nothing, and the reactor need
    // not re-arm the socket for it.
    boost::system::error_code ec;
    char probe;
    const std::size_t n =
        co_await conn->socket().async_receive(asio::buffer(&probe, 1), tcp::socket::message_peek,
                                              asio::redirect_error(asio::use_awaitable, ec));
    if (watch->finished) co_return;
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec || n == 0) {
      watch->client_gone = true;
      watch->cancel->emit(asio::cancellation_type::terminal);
      co_return;
    }
    watch->park.expires_at(asio::steady_timer::time_point::max());
    co_await watch->park.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
}

void HttpConnection::watch_request() {
  request_watch_ = std::make_shared<StreamWatch>(socket_.get_executor());
  request_watch_->cancel = &cancel_;
  asio::co_spawn(socket_.get_executor(), watch_client(shared_from_this(), request_watch_),
                 asio::detached);
}

}  // namespace reelkeep
