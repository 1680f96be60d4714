// The direct transport: a keep-alive HTTP/1.1 client of its own for plain upstreams (its pool
// in direct_pool.hpp, one exchange in direct_exchange.cpp), the request's head, the answer's
// body as a stream, and the redirects it follows itself.
#include "proxy/upstream/direct_client.hpp"

#include "proxy/upstream/direct_exchange.hpp"

namespace reelkeep {

namespace direct {

namespace {

// What one read takes while waiting for an answer's head. An answer expected to be large
// (video, ranges) is read in small pieces: what follows its head can then go from socket to
// socket in the kernel (where the server can do that) instead of being copied through here.
constexpr std::size_t HEAD_READ_BYTES = 16 * 1024;
constexpr std::size_t LARGE_HEAD_READ_BYTES = 4 * 1024;
// Largest piece handed to a reader at once; video reads in bigger pieces.
constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::size_t LARGE_CHUNK = 256 * 1024;
// A redirect's own body is read (and the connection kept) only when it is this small.
constexpr std::uint64_t DRAIN_LIMIT = 64 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The request line and headers, ready to send.
std::string request_head(const UpstreamRequest& req, const Target& t, bool send_body) {
  std::size_t size = req.method.size() + t.resource.size() + t.host.size() + 64;
  for (const auto& [name, value] : req.headers) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out += req.method;
  out += ' ';
  out += t.resource;
  out += " HTTP/1.1\r\n";
  const bool own_host = std::any_of(req.headers.begin(), req.headers.end(),
                                    [](const auto& h) { return ascii_iequals(h.first, "host"); });
  if (!own_host) {
    out += "Host: ";
    out += t.host;
    out += "\r\n";
  }
  for (const auto& [name, value] : req.headers) {
    if (!is_sendable_header(name, value)) continue;
    out += name;
    out += ':';
    if (!value.empty()) {
      out += ' ';
      out += value;
    }
    out += "\r\n";
  }
  if (send_body) {
    out += "Content-Length: ";
    out += std::to_string(req.body->size());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

class DirectStream final : public UpstreamStream {
 public:
  // An `isolated` stream's connection is closed at the end, never pooled.
  DirectStream(std::shared_ptr<Watched> watched, Exchange x, std::size_t chunk, bool head_method,
               bool isolated)
      : watched_(std::move(watched)),
        conn_(std::move(x.conn)),
        parser_(std::move(x.parser)),
        chunk_(chunk) {
    if (x.plain) {
      head_ = std::move(x.plain->head);
      keep_alive_ = !isolated && x.plain->keep_alive;
      remaining_ = x.plain->length;
      by_length_ = true;
    } else {
      start_parsed(head_method, isolated);
    }
    if (by_length_ && remaining_ == 0) finish(true);
  }

  ~DirectStream() override { finish(false); }

  const UpstreamHead& head() const override { return head_; }

 private:
  // Takes the head the parser read, and the framing it found.
  void start_parsed(bool head_method, bool isolated) {
    head_ = std::move(parser_->head);  // the parser needs only its own state from here
    keep_alive_ = !isolated && parser_->keep_alive();
    if (head_method || parser_->is_done()) {
      remaining_ = 0;
      by_length_ = true;
    } else if (!parser_->chunked() && parser_->content_length()) {
      remaining_ = *parser_->content_length();
      by_length_ = true;
    }
  }

 public:
  std::string_view peek_ready(bool& last) override {
    last = false;
    if (!conn_ || !by_length_ || remaining_ == 0 || failed()) return {};
    const auto& buffered = conn_->buffer;
    const std::size_t n = std::min<std::size_t>(buffered.size(), next_piece());
    last = n > 0 && n == remaining_;
    return {static_cast<const char*>(buffered.data().data()), n};
  }
  void drop_ready(std::size_t bytes) override {
    if (!conn_ || bytes == 0) return;
    conn_->buffer.consume(bytes);
    consumed(bytes);
  }

  int splice_fd() const override {
    const bool at_socket = conn_ && by_length_ && remaining_ > 0 && conn_->buffer.size() == 0;
    return at_socket && !failed() ? conn_->socket.native_handle() : -1;
  }
  std::uint64_t splice_left() const override { return by_length_ ? remaining_ : 0; }
  bool at_end() const override { return by_length_ && remaining_ == 0 && !failed(); }
  asio::awaitable<bool> splice_wait() override {
    if (!conn_) co_return false;
    error_code ec;
    co_await conn_->socket.async_wait(tcp::socket::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec && watched_->watch.cut == Watch::none;
  }
  void spliced(std::uint64_t bytes) override { consumed(bytes); }

  std::optional<std::uint64_t> length() const override {
    if (by_length_) return remaining_;
    return std::nullopt;
  }

  asio::awaitable<bool> next(std::string& chunk, error_code& ec) override {
    ec = {};
    if (failed()) co_return fail_again(ec);
    if (!conn_) {  // released: at the end, or after a failure (recorded)
      if (by_length_ ? remaining_ == 0 : parser_->is_done()) co_return false;
      co_return fail(ec, UpstreamErrc::failed, "Transfer aborted");
    }
    if (by_length_) {  // remaining_ > 0 here: the connection is released when it reaches 0
      const std::size_t want = next_piece();
      if (!take_buffered(chunk, want)) {
        chunk.resize(want);
        const std::size_t n = co_await conn_->socket.async_read_some(
            DrainingRead(chunk.data(), want), asio::redirect_error(asio::use_awaitable, ec));
        chunk.resize(n);
        if (ec) co_return read_failed(ec);
      }
      consumed(chunk.size());
      co_return true;
    }
    for (;;) {
      if (parser_->is_done()) {
        finish(true);
        co_return false;
      }
      chunk.resize(chunk_);
      parser_->body_data = chunk.data();
      parser_->body_size = chunk.size();
      co_await http::async_read_some(conn_->socket, conn_->buffer, *parser_,
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      chunk.resize(chunk_ - parser_->body_size);
      if (ec) co_return read_failed(ec);
      if (parser_->is_done()) finish(true);
      if (!chunk.empty()) co_return true;
    }
  }

 private:
  // Ends the transfer after a failed read (a cancelled one included: the connection's state is
  // then unknown) and reports why through `ec`.
  bool read_failed(error_code& ec) {
    const auto& watch = watched_->watch;
    finish(false);
    if (watch.cut != Watch::none) return fail(ec, watch.cut_code(), watch.cut_text());
    if (ec == asio::error::operation_aborted) return fail(ec, ec, ec.message());
    if (by_length_ && (ec == asio::error::eof || ec == http::error::end_of_stream ||
                       ec == http::error::partial_message)) {
      return fail(ec, http::error::partial_message,
                  fmt::format("transfer closed with {} bytes remaining to read", remaining_));
    }
    return fail(ec, ec, describe_read_error(ec, true));
  }

  // The most a reader is handed at once of a body of known length.
  std::size_t next_piece() const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk_));
  }

  // Counts body bytes handed on; the connection is free for the next request once all are.
  void consumed(std::uint64_t bytes) {
    remaining_ -= std::min(bytes, remaining_);
    if (remaining_ == 0) finish(true);
  }

  // Moves up to `want` body bytes that arrived with the head (or an earlier read) into `chunk`.
  bool take_buffered(std::string& chunk, std::size_t want) {
    auto& buffered = conn_->buffer;
    if (buffered.size() == 0) return false;
    const std::size_t n = std::min(buffered.size(), want);
    chunk.assign(static_cast<const char*>(buffered.data().data()), n);
    buffered.consume(n);
    return true;
  }

  // Ends the request: a connection whose answer was read completely goes back to the pool.
  void finish(bool complete) {
    if (!conn_) return;
    auto& watch = watched_->watch;
    watched_->pool->attach(watch, -1, std::nullopt);
    // Bytes beyond the answer's end mean the connection is out of step: it is not reused.
    if (complete && keep_alive_ && watch.cut == Watch::none && conn_->buffer.size() == 0) {
      watched_->pool->give(std::move(conn_));
    } else {
      conn_.reset();
    }
  }

  std::shared_ptr<Watched> watched_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<Parser> parser_;
  std::size_t chunk_;
  UpstreamHead head_;
  bool keep_alive_ = false;
  bool by_length_ = false;
  std::uint64_t remaining_ = 0;
};

using Opened = UpstreamResult<std::unique_ptr<UpstreamStream>>;

asio::awaitable<Opened> direct_open(std::shared_ptr<DirectCore> core, UpstreamRequest req,
                                    Target target) {
  auto pool = core->pool_for(co_await asio::this_coro::executor);
  if (!pool) co_return Opened::failure(UpstreamErrc::client_closed, "Client closed");
  auto watched = std::make_shared<Watched>(std::move(pool), req.total_timeout);
  if (!watched->watch.registered) {
    co_return Opened::failure(UpstreamErrc::client_closed, "Client closed");
  }
  Watch* watch = &watched->watch;
  const std::size_t chunk = req.large_body ? LARGE_CHUNK : CHUNK;

  for (int hops = 0;; ++hops) {
    const bool head_method = req.method == "HEAD";
    const bool send_body = req.body && !head_method;
    const std::string head = request_head(req, target, send_body);
    auto x = co_await exchange(*watched->pool, *watch, target, head,
                               send_body ? &*req.body : nullptr, head_method,
                               is_idempotent_method(req.method), req.isolated, req.connect_timeout,
                               req.large_body ? LARGE_HEAD_READ_BYTES : HEAD_READ_BYTES);
    if (!x.conn) co_return Opened::failure(x.code, std::move(x.error));
    auto stream =
        std::make_unique<DirectStream>(watched, std::move(x), chunk, head_method, req.isolated);

    const unsigned status = stream->head().status;
    const bool redirect = req.follow_redirects && is_followed_redirect(status);
    auto location = redirect ? stream->head().header("location") : std::nullopt;
    if (!location || trim(*location).empty()) {
      Opened out;
      out.value.emplace(std::move(stream));
      co_return out;
    }
    // Only a redirect to the same backend is followed; any other is the answer.
    auto hop = redirect_hop(req.url, req.method, status, *location);
    if (!hop || !hop->same_backend) {
      Opened out;
      out.value.emplace(std::move(stream));
      co_return out;
    }
    if (hops >= req.max_redirects) {
      co_return Opened::failure(UpstreamErrc::too_many_redirects,
                                fmt::format("Maximum ({}) redirects followed", req.max_redirects));
    }

    // The next hop's URL, method and body, as the general client would build them.
    if (hop->becomes_get) {
      req.method = "GET";
      req.body.reset();
    }
    // A small body is read so the connection can be reused; a large one closes it.
    if (auto left = stream->length(); left && *left <= DRAIN_LIMIT) {
      std::string ignored;
      error_code ec;
      while (co_await stream->next(ignored, ec)) {
      }
      if (ec == asio::error::operation_aborted) co_return Opened::failure(ec, ec.message());
    }
    stream.reset();

    req.url = std::move(hop->url);
    auto next_target = core->target_for(req);
    if (!next_target) {
      auto general = core->general();
      if (!general) co_return Opened::failure(UpstreamErrc::client_closed, "Client closed");
      req.max_redirects -= hops + 1;
      co_return co_await general->open(std::move(req));
    }
    target = std::move(*next_target);
  }
}

class DirectClient final : public UpstreamClient {
 public:
  DirectClient(std::shared_ptr<DirectCore> core, std::shared_ptr<UpstreamClient> general)
      : core_(std::move(core)), general_(std::move(general)) {}
  ~DirectClient() override { core_->shutdown(); }

  // Not a coroutine itself: it hands the caller the coroutine that does the work (one frame
  // less per request). Both take what they need by value.
  asio::awaitable<UpstreamResult<std::unique_ptr<UpstreamStream>>> open(
      UpstreamRequest request) override {
    auto target = core_->target_for(request);
    if (!target) return general_->open(std::move(request));
    return direct_open(core_, std::move(request), std::move(*target));
  }

 private:
  std::shared_ptr<DirectCore> core_;
  std::shared_ptr<UpstreamClient> general_;
};

}  // namespace

}  // namespace direct

std::shared_ptr<UpstreamClient> make_direct_client(asio::any_io_executor executor,
                                                   UpstreamClientOptions options,
                                                   std::shared_ptr<UpstreamClient> general) {
  (void)executor;  // every request runs on its caller's loop
  auto core = std::make_shared<direct::DirectCore>(options, ProxyEnv::read());
  core->set_general(general);
  return std::make_shared<direct::DirectClient>(std::move(core), std::move(general));
}

}  // namespace reelkeep
