#include "proxy/http/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
#include <sys/sendfile.h>
#endif

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "proxy/runtime/log.hpp"
#include "proxy/runtime/socket_read.hpp"
#include "proxy/runtime/socket_write.hpp"

namespace reelkeep {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t DRAIN_LIMIT = 1024 * 1024;
// What the wait for the next request reads at once (the head parser reads on from there).
constexpr std::size_t IDLE_READ_BYTES = 16 * 1024;
// Requests answered from what one read brought before the connection lets others go first.
constexpr std::size_t BUFFERED_BEFORE_YIELD = 16;
#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
// The pipe a spliced body passes through, and how much moves before other connections of the
// loop get a turn.
constexpr int SPLICE_PIPE_BYTES = 1024 * 1024;
constexpr std::uint64_t SPLICE_YIELD_BYTES = 4 * 1024 * 1024;
#endif
// A body sent from a file moves in pieces of at most this much (sendfile, or reads and writes
// where that is missing); other connections of the loop get a turn between pieces.
constexpr std::size_t FILE_PIECE_BYTES = 256 * 1024;
constexpr std::uint64_t FILE_YIELD_BYTES = 4 * 1024 * 1024;
// A body up to this size is copied behind its head, so that both go in one plain send: the
// copy costs less than the kernel's handling of a list of buffers.
constexpr std::size_t JOINED_BODY_BYTES = 4 * 1024;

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

// Statuses whose answers never carry a body.
bool has_no_body(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

// State shared by the work on a request (its handler, or a streamed body's writer) and the
// watcher that notices a departed client and cancels that work.
struct StreamWatch {
  explicit StreamWatch(asio::any_io_executor ex) : park(ex) {}
  asio::cancellation_signal cancel_writer;
  // What a departed client cancels: `cancel_writer`, or the connection's own signal.
  asio::cancellation_signal* cancel = &cancel_writer;
  asio::steady_timer park;
  bool finished = false;
  bool client_gone = false;
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(std::shared_ptr<ServerShared> server, tcp::socket socket)
      : server_(std::move(server)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        buffer_(server_->limits.header_bytes + server_->limits.chunk_extension_bytes + 8192) {}

  asio::awaitable<void> run();
  // Closes the connection if it is waiting for a request (graceful stop).
  void close_if_idle() {
    if (idle_) close();
  }
  void close() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  tcp::socket& socket() { return socket_; }
  asio::cancellation_slot cancel_slot() { return cancel_.slot(); }

 private:
  friend class HttpConnectionBody;
  using Parser = http::request_parser<http::buffer_body>;

  // Deadlines are plain stores: the watchdog looks at them on its own tick, so a request never
  // re-arms a kernel timer.
  void set_deadline(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }
  void clear_deadline() { deadline_ = Clock::time_point::max(); }
  asio::awaitable<void> watchdog();

  // Runs the pipeline on a complete request head (`body_complete`: nothing more to read). A
  // client that goes away once its request is complete cancels the handler, and with it any
  // upstream request it waits for (`client_gone`); the connection's watchdog starts watching
  // for that when a handler is still at work on its tick, so quick answers cost nothing. An
  // exception that escapes a handler is answered and logged here.
  asio::awaitable<Response> answer(Request& req, bool body_complete, bool& client_gone);
  // Starts watching the client for the request the handler works on.
  void watch_request();
  // Starts watching at once for a handler that waits on something long (a queue, a child
  // process) and asked to know; the watcher cancels it when its client leaves.
  void watch_request_now() {
    if (in_pipeline_ && request_complete_ && !request_watch_) watch_request();
  }
  asio::awaitable<void> answer_and_close(unsigned status, std::string_view text, unsigned version);
  asio::awaitable<BodyRead> read_body(Parser& parser, std::size_t limit);
  asio::awaitable<bool> drain(Parser& parser);
  // Reads the next piece of the body into `chunk` and returns its size; on a failure `ec` is set
  // and the request is marked broken.
  asio::awaitable<std::size_t> read_body_piece(Parser& parser, std::span<char> chunk,
                                               boost::system::error_code& ec);
  // `length_unknown`: the body's length is not known (a streamed answer), so an answer to HEAD
  // without a Content-Length of its own declares none.
  asio::awaitable<bool> write_whole(Response& r, bool head, unsigned version, bool keep_alive,
                                    bool length_unknown = false);
  // What a whole answer still has to write once the socket takes more.
  struct WholeRest {
    WriteBuffers buffers;
    bool file = false;  // the body comes from the answer's file
  };
  // The first part of writing a whole answer, with no coroutine: its head is built into
  // `out` and what the socket takes at once is written. True or false when that settled it
  // (all written, or failed); nullopt when `rest` waits for the socket (then `write_rest`).
  std::optional<bool> write_whole_now(Response& r, bool head, unsigned version, bool keep_alive,
                                      bool length_unknown, std::string& out, WholeRest& rest);
  asio::awaitable<bool> write_rest(Response& r, const std::string& out, WholeRest rest);
  asio::awaitable<bool> write_streamed(Response& r, bool head, unsigned version, bool& keep_alive);
  // Writes `head`, then the body from `file`; false when either could not be written whole.
  asio::awaitable<bool> write_file_body(const std::string& head, const FileBody& file);
  // How moving a body in the kernel ended.
  enum class Spliced {
    unavailable,   // cannot be done here: the caller copies instead
    done,          // the whole rest of the body reached the client
    failed,        // the source or the client failed: the connection is to be cut
    source_waits,  // (only when not `wait_for_source`) the source has nothing ready for now
  };
  // Moves the rest of a body from its source's socket to the client's in the kernel. It waits
  // for the client to take bytes, but for the source only when `wait_for_source`: waiting on
  // the source needs a watcher of the client, which the caller sets up only then.
  asio::awaitable<Spliced> splice_body(BodySource& source, bool wait_for_source);

  std::shared_ptr<ServerShared> server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::string head_buffer_;  // the head of the answer being written
  Clock::time_point deadline_ = Clock::time_point::max();
  bool idle_ = false;
  bool closed_ = false;
  // The request's body could not be read to its end (the peer ended its side, a read failed,
  // broken framing): the request is refused and the connection closed.
  bool body_broken_ = false;
  // The request in the pipeline: whether its body is complete, and the watcher of its client.
  bool in_pipeline_ = false;
  bool request_complete_ = false;
  std::shared_ptr<StreamWatch> request_watch_;
  // Cancels the connection's coroutine (the handler at work) when its client has left.
  asio::cancellation_signal cancel_;
};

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
      co_await asio::async_write(conn_->socket_, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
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
  set_deadline(server_->limits.write_stall_timeout);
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
  set_deadline(server_->limits.body_stall_timeout);
  co_await http::async_read_some(socket_, buffer_, parser,
                                 asio::redirect_error(asio::use_awaitable, ec));
  clear_deadline();
  if (ec == http::error::need_buffer) ec = {};
  if (ec) {
    body_broken_ = true;
    co_return 0;
  }
  co_return chunk.size() - parser.get().body().size;
}

namespace {

// How an answer's head frames the body that follows it.
enum class Framing {
  length,       // "Content-Length" with the length of a whole body (any it has is replaced)
  kept_length,  // the answer's own "Content-Length", if any, stands
  chunked,      // "Transfer-Encoding: chunked"
  none,         // no length and no chunks (any "Content-Length" it has is left out)
};

// The head of an answer, written by hand into `out`: cheaper than the general serializer,
// with the same result. The connection's own fields ("Connection", "Transfer-Encoding") are
// this server's to write, never the handler's. `room`: bytes the caller will add after the head
// (a small body joined to it), reserved with it.
void answer_head(std::string& out, const Response& r, unsigned version, bool keep_alive,
                 Framing framing, std::uint64_t length, std::size_t room = 0) {
  auto written = [&](const auto& field) {
    const auto name = field.name();
    if (name == http::field::connection || name == http::field::transfer_encoding) return false;
    return name != http::field::content_length || framing == Framing::kept_length;
  };
  char status[24];
  const auto status_end = std::to_chars(status, status + sizeof status, r.status).ptr;
  const auto reason = http::obsolete_reason(static_cast<http::status>(r.status));
  char digits[24];
  const auto digits_end = std::to_chars(digits, digits + sizeof digits, length).ptr;
  std::string_view framing_line, connection_line;
  if (framing == Framing::length) {
    framing_line = "Content-Length: ";
  } else if (framing == Framing::chunked) {
    framing_line = "Transfer-Encoding: chunked\r\n";
  }
  if (!keep_alive && version >= 11) connection_line = "Connection: close\r\n";
  if (keep_alive && version == 10) connection_line = "Connection: keep-alive\r\n";

  // Measured first, then written in place: at most one allocation (none when `out` has room
  // already), no growth checks per piece.
  std::size_t size = 9 + static_cast<std::size_t>(status_end - status) + 1 + reason.size() + 2;
  for (const auto& field : r.headers) {
    if (written(field)) size += field.name_string().size() + 2 + field.value().size() + 2;
  }
  size += framing_line.size() + connection_line.size() + 2;
  if (framing == Framing::length) size += static_cast<std::size_t>(digits_end - digits) + 2;

  out.reserve(size + room);
  out.resize(size);
  char* at = out.data();
  auto put = [&at](std::string_view text) {
    if (text.empty()) return;
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  put(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  put({status, static_cast<std::size_t>(status_end - status)});
  put(" ");
  put({reason.data(), reason.size()});
  put("\r\n");
  for (const auto& field : r.headers) {
    if (!written(field)) continue;
    put(field.name_string());
    put(": ");
    put(field.value());
    put("\r\n");
  }
  put(framing_line);
  if (framing == Framing::length) {
    put({digits, static_cast<std::size_t>(digits_end - digits)});
    put("\r\n");
  }
  put(connection_line);
  put("\r\n");
}

// The line that opens a chunk of `size` bytes.
struct ChunkStart {
  explicit ChunkStart(std::size_t size) {
    auto [end, ec] = std::to_chars(text.data(), text.data() + text.size() - 2, size, 16);
    end[0] = '\r';
    end[1] = '\n';
    length = static_cast<std::size_t>(end + 2 - text.data());
  }
  asio::const_buffer buffer() const { return asio::buffer(text.data(), length); }
  std::array<char, 2 * sizeof(std::size_t) + 2> text{};
  std::size_t length = 0;
};

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";

}  // namespace

std::optional<bool> HttpConnection::write_whole_now(Response& r, bool head, unsigned version,
                                                    bool keep_alive, bool length_unknown,
                                                    std::string& out, WholeRest& rest) {
  const unsigned status = r.status;
  const bool no_body = has_no_body(status);
  // A HEAD answer or a 304 may carry the length of the body it does not send.
  const bool keep_length = (head || status == 304) && r.headers.count(http::field::content_length);
  const Framing framing = keep_length                           ? Framing::kept_length
                          : no_body || (head && length_unknown) ? Framing::none
                                                                : Framing::length;
  const bool send_body = !head && !no_body && r.body_length() > 0;
  const bool join = send_body && !r.file && r.body.size() <= JOINED_BODY_BYTES;
  answer_head(out, r, version, keep_alive, framing, r.body_length(), join ? r.body.size() : 0);
  if (send_body && r.file) {
    rest.file = true;
    return std::nullopt;
  }
  if (join) out.append(r.body);
  rest.buffers = {asio::buffer(out),
                  send_body && !join ? asio::buffer(r.body) : asio::const_buffer()};
  boost::system::error_code ec;
  if (write_now(socket_, rest.buffers, ec) || ec) return !ec;
  return std::nullopt;
}

asio::awaitable<bool> HttpConnection::write_rest(Response& r, const std::string& out,
                                                 WholeRest rest) {
  if (rest.file) co_return co_await write_file_body(out, *r.file);
  set_deadline(server_->limits.write_stall_timeout);
  boost::system::error_code ec;
  co_await asio::async_write(socket_, rest.buffers, asio::redirect_error(asio::use_awaitable, ec));
  clear_deadline();
  co_return !ec;
}

asio::awaitable<bool> HttpConnection::write_whole(Response& r, bool head, unsigned version,
                                                  bool keep_alive, bool length_unknown) {
  std::string out;
  WholeRest rest;
  if (auto done = write_whole_now(r, head, version, keep_alive, length_unknown, out, rest)) {
    co_return *done;
  }
  co_return co_await write_rest(r, out, rest);
}

// The body buffer of a streamed answer, taken from and returned to a small per-thread pool:
// each loop is run by one thread, so a range request or a video piece costs no allocation.
struct PooledBuffer {
  static constexpr std::size_t KEEP = 8;
  static constexpr std::size_t MAX_CAPACITY = 1024 * 1024;
  static std::vector<std::string>& pool() {
    thread_local std::vector<std::string> buffers;
    return buffers;
  }
  PooledBuffer() {
    auto& p = pool();
    if (!p.empty()) {
      text = std::move(p.back());
      p.pop_back();
    }
  }
  ~PooledBuffer() {
    auto& p = pool();
    if (p.size() < KEEP && text.capacity() <= MAX_CAPACITY) {
      text.clear();
      p.push_back(std::move(text));
    }
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::string text;
};

namespace {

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

#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
// A pipe for splicing, kept per thread between answers (only when left empty).
struct SplicePipe {
  int read_end = -1;
  int write_end = -1;
  std::size_t capacity = 0;
  SplicePipe() = default;
  SplicePipe(SplicePipe&& o) noexcept
      : read_end(std::exchange(o.read_end, -1)),
        write_end(std::exchange(o.write_end, -1)),
        capacity(o.capacity) {}
  SplicePipe& operator=(SplicePipe&& o) noexcept {
    std::swap(read_end, o.read_end);
    std::swap(write_end, o.write_end);
    std::swap(capacity, o.capacity);
    return *this;
  }
  ~SplicePipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    ::fcntl(write_end, F_SETPIPE_SZ, SPLICE_PIPE_BYTES);
    const int size = ::fcntl(write_end, F_GETPIPE_SZ);
    capacity = size > 0 ? static_cast<std::size_t>(size) : 65536;
    return true;
  }
};

std::optional<SplicePipe>& cached_pipe() {
  thread_local std::optional<SplicePipe> pipe;
  return pipe;
}
#endif

}  // namespace

asio::awaitable<HttpConnection::Spliced> HttpConnection::splice_body(BodySource& source,
                                                                     bool wait_for_source) {
#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
  SplicePipe pipe;
  if (auto& cached = cached_pipe()) {
    pipe = std::move(*cached);
    cached.reset();
  } else if (!pipe.open()) {
    co_return Spliced::unavailable;
  }
  const int out = socket_.native_handle();
  std::size_t in_pipe = 0;
  std::uint64_t since_yield = 0;
  // Set when the source fails: what it delivered before still reaches the client, then the
  // connection is cut.
  bool source_failed = false;
  for (;;) {
    const std::uint64_t left = source_failed ? 0 : source.splice_left();
    if (left == 0 && in_pipe == 0) {
      if (source_failed) co_return Spliced::failed;
      break;
    }
    bool moved = false;
    if (left > 0 && in_pipe < pipe.capacity) {
      const int in = source.splice_fd();
      if (in < 0) co_return Spliced::failed;
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, pipe.capacity - in_pipe));
      const ssize_t n =
          ::splice(in, nullptr, pipe.write_end, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        in_pipe += static_cast<std::size_t>(n);
        source.spliced(static_cast<std::uint64_t>(n));
        moved = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        source_failed = true;  // it ended before its length, or broke
        continue;
      }
    }
    if (in_pipe > 0) {
      const ssize_t n = ::splice(pipe.read_end, nullptr, out, nullptr, in_pipe,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        in_pipe -= static_cast<std::size_t>(n);
        since_yield += static_cast<std::uint64_t>(n);
        moved = true;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        co_return Spliced::failed;  // the client is gone
      }
    }
    if (moved) {
      // Other connections of this loop get their turn now and then.
      if (since_yield >= SPLICE_YIELD_BYTES) {
        since_yield = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      continue;
    }
    boost::system::error_code ec;
    if (in_pipe > 0) {
      set_deadline(server_->limits.write_stall_timeout);
      co_await socket_.async_wait(tcp::socket::wait_write,
                                  asio::redirect_error(asio::use_awaitable, ec));
      clear_deadline();
      if (ec) co_return Spliced::failed;
    } else if (!wait_for_source) {
      cached_pipe() = std::move(pipe);  // empty: the watched path takes it up again
      co_return Spliced::source_waits;
    } else if (!co_await source.splice_wait()) {
      source_failed = true;
    }
  }
  // Only an empty pipe is kept for the next answer.
  cached_pipe() = std::move(pipe);
  co_return Spliced::done;
#else
  (void)source;
  (void)wait_for_source;
  co_return Spliced::unavailable;
#endif
}

asio::awaitable<bool> HttpConnection::write_streamed(Response& r, bool head, unsigned version,
                                                     bool& keep_alive) {
  // Answers that never carry a body (and any answer to HEAD) get neither a body nor chunked
  // framing: the head alone, as a buffered answer, and the source is released unread.
  if (head || has_no_body(r.status)) {
    r.stream.reset();
    r.body.clear();
    co_return co_await write_whole(r, head, version, keep_alive, true);
  }
  // A body of unknown length goes in chunks; HTTP/1.0 has none, so the end of the connection
  // ends it there.
  const bool has_length = r.headers.count(http::field::content_length) > 0;
  const bool chunked = !has_length && version >= 11;
  if (!has_length && !chunked) keep_alive = false;
  // Body bytes already at hand go out with the head, in one write: copied behind it when they
  // are few, from where they lie otherwise.
  bool whole = false;
  const std::string_view first = r.stream->peek_ready(whole);
  {
    const ChunkStart start(first.size());
    std::array<asio::const_buffer, 4> pieces{};
    std::size_t n = 0;
    if (!first.empty()) {
      if (chunked) pieces[n++] = start.buffer();
      pieces[n++] = asio::buffer(first);
      if (chunked) pieces[n++] = asio::buffer(CRLF);
    }
    if (whole && chunked) pieces[n++] = asio::buffer(LAST_CHUNK);  // a whole body ends here
    const std::size_t piece_bytes = asio::buffer_size(std::span(pieces.data(), n));
    const bool join = piece_bytes <= JOINED_BODY_BYTES;
    std::string head_text;
    answer_head(head_text, r, version, keep_alive,
                has_length ? Framing::kept_length : (chunked ? Framing::chunked : Framing::none), 0,
                join ? piece_bytes : 0);
    set_deadline(server_->limits.write_stall_timeout);
    boost::system::error_code ec;
    if (join) {
      for (std::size_t i = 0; i < n; ++i) {
        head_text.append(static_cast<const char*>(pieces[i].data()), pieces[i].size());
      }
      // Usually taken at once, with no trip through the loop.
      WriteBuffers left{asio::buffer(head_text), asio::const_buffer()};
      if (!write_now(socket_, left, ec) && !ec) {
        co_await asio::async_write(socket_, left, asio::redirect_error(asio::use_awaitable, ec));
      }
    } else {
      std::array<asio::const_buffer, 5> out{asio::buffer(head_text)};
      std::copy_n(pieces.begin(), n, out.begin() + 1);
      co_await asio::async_write(socket_, std::span(out.data(), n + 1),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    clear_deadline();
    if (ec) co_return false;
  }
  r.stream->drop_ready(first.size());
  if (whole) {
    r.stream.reset();
    co_return true;
  }
  // A body of known length whose rest is already waiting on a socket (a range, usually) goes
  // through the kernel at once. Nothing waits on the source here, so the client needs no
  // watcher: a client that leaves fails the next write.
  if (has_length && r.stream->splice_fd() >= 0) {
    const Spliced end = co_await splice_body(*r.stream, false);
    if (end == Spliced::done || end == Spliced::failed) {
      r.stream.reset();
      co_return end == Spliced::done;
    }
  }
  PooledBuffer buffer;

  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<StreamWatch>(ex);
  asio::co_spawn(ex, watch_client(self, watch), asio::detached);

  auto pump = [](std::shared_ptr<HttpConnection> conn, BodySource& source, std::string& chunk,
                 bool has_length, bool chunked) -> asio::awaitable<bool> {
    // A body of known length that a socket delivers goes from socket to socket in the kernel.
    if (has_length && source.splice_fd() >= 0) {
      const Spliced end = co_await conn->splice_body(source, true);
      if (end != Spliced::unavailable) co_return end == Spliced::done;
    }
    for (;;) {
      chunk.clear();
      boost::system::error_code failed;
      const bool more = co_await source.next(chunk, failed);
      if (failed) co_return false;
      if (more && chunk.empty()) continue;
      if (!more && !chunked) co_return true;
      const ChunkStart start(chunk.size());
      std::array<asio::const_buffer, 3> out{};
      std::size_t n = 0;
      if (!more) {
        out[n++] = asio::buffer(LAST_CHUNK);
      } else if (chunked) {
        out = {start.buffer(), asio::buffer(chunk), asio::buffer(CRLF)};
        n = 3;
      } else {
        out[n++] = asio::buffer(chunk);
      }
      conn->set_deadline(conn->server_->limits.write_stall_timeout);
      boost::system::error_code ec;
      co_await asio::async_write(conn->socket_, std::span(out.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      conn->clear_deadline();
      if (ec) co_return false;
      if (!more) co_return true;
    }
  };

  bool ok = false;
  try {
    ok = co_await asio::co_spawn(
        ex, pump(self, *r.stream, buffer.text, has_length, chunked),
        asio::bind_cancellation_slot(watch->cancel_writer.slot(), asio::use_awaitable));
  } catch (const std::exception&) {
    ok = false;
  }
  watch->finished = true;
  watch->park.cancel();
  if (!watch->client_gone) {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  // Releases the upstream transfer (or whatever feeds the body) at once.
  r.stream.reset();
  co_return ok && !watch->client_gone;
}

asio::awaitable<bool> HttpConnection::write_file_body(const std::string& head,
                                                      const FileBody& file) {
  const std::uint64_t length = file.length();
  std::uint64_t offset = 0;
  std::uint64_t since_yield = 0;
  boost::system::error_code ec;
  set_deadline(server_->limits.write_stall_timeout);
  std::size_t head_sent = 0;
#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
  const int out = socket_.native_handle();
  // The head waits in the kernel for the file's first bytes (MSG_MORE), so both leave together.
  WriteBuffers head_left{asio::buffer(head), asio::const_buffer()};
  if (!write_now(socket_, head_left, ec, MSG_MORE) && !ec) {
    co_await asio::async_write(socket_, head_left, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return false;
  head_sent = head.size();
  // The kernel moves the file's pages to the socket; a file system without sendfile support
  // leaves the copy below to do it.
  bool copy = false;
  while (offset < length) {
    auto position = static_cast<off_t>(offset);
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, FILE_PIECE_BYTES));
    const ssize_t n = ::sendfile(out, file.fd(), &position, want);
    if (n > 0) {
      offset += static_cast<std::uint64_t>(n);
      since_yield += static_cast<std::uint64_t>(n);
      if (since_yield >= FILE_YIELD_BYTES) {
        since_yield = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      continue;
    }
    if (n == 0) co_return false;  // the file is shorter than announced
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      set_deadline(server_->limits.write_stall_timeout);
      co_await socket_.async_wait(tcp::socket::wait_write,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      continue;
    }
    if ((errno == EINVAL || errno == ENOSYS) && offset == 0) {
      copy = true;
      break;
    }
    co_return false;
  }
  if (!copy) {
    clear_deadline();
    co_return true;
  }
#endif
  // Reads and writes in pieces; the head goes out with the first one.
  PooledBuffer buffer;
  while (offset < length || head_sent < head.size()) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, FILE_PIECE_BYTES));
    buffer.text.resize(want);
    std::size_t got = 0;
    // Unreadable, or shorter than announced: what was read still goes out (as sendfile sends
    // all the file holds), then the connection ends.
    bool ended = false;
    while (got < want) {
      const ssize_t n = ::pread(file.fd(), buffer.text.data() + got, want - got,
                                static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = true;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head.data() + head_sent, head.size() - head_sent),
        asio::buffer(buffer.text.data(), got)};
    set_deadline(server_->limits.write_stall_timeout);
    co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || ended) co_return false;
    head_sent = head.size();
    offset += got;
    since_yield += got;
    if (since_yield >= FILE_YIELD_BYTES) {
      since_yield = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  clear_deadline();
  co_return true;
}

void HttpConnection::watch_request() {
  request_watch_ = std::make_shared<StreamWatch>(socket_.get_executor());
  request_watch_->cancel = &cancel_;
  asio::co_spawn(socket_.get_executor(), watch_client(shared_from_this(), request_watch_),
                 asio::detached);
}

asio::awaitable<Response> HttpConnection::answer(Request& req, bool body_complete,
                                                 bool& client_gone) {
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
      idle_ = true;
      set_deadline(limits.idle_timeout);
      // Reading (rather than waiting for readiness) spares re-arming the socket: a read that
      // finds nothing waits for the next edge, and once the kernel has said the socket is empty
      // the read waits for it without trying (socket_read).
      boost::system::error_code ec;
      const std::size_t n =
          co_await socket_.async_read_some(DrainingRead(buffer_.prepare(IDLE_READ_BYTES)),
                                           asio::redirect_error(asio::use_awaitable, ec));
      buffer_.commit(n);
      idle_ = false;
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
      set_deadline(limits.header_timeout);
      co_await http::async_read_header(socket_, buffer_, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
      clear_deadline();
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

Server::Server(asio::io_context& ioc, Next pipeline, ServerLimits limits)
    : ioc_(ioc), shared_(std::make_shared<ServerShared>()) {
  shared_->pipeline = std::move(pipeline);
  shared_->limits = limits;
}

Server::~Server() {
  if (acceptor_) {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }
}

std::optional<std::string> Server::bind(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return "invalid socket address";
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  tcp::resolver resolver(ioc_);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return std::string("could not resolve to any address");
  std::string last_error = "could not resolve to any address";
  for (const auto& entry : results) {
    tcp::acceptor acceptor(ioc_);
    const auto ep = entry.endpoint();
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    acceptor_.emplace(std::move(acceptor));
    return std::nullopt;
  }
  return last_error;
}

tcp::endpoint Server::local_endpoint() const {
  return acceptor_->local_endpoint();
}

void Server::start() {
  // Bodies moved in the kernel (splice) write to the client without MSG_NOSIGNAL: a client gone
  // meanwhile must give EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  asio::co_spawn(ioc_, accept_loop(shared_), asio::detached);
}

asio::awaitable<void> Server::accept_loop(std::shared_ptr<ServerShared> shared) {
  asio::steady_timer backoff(ioc_);
  while (!shared->stopping && acceptor_ && acceptor_->is_open()) {
    boost::system::error_code ec;
    auto ex = workers_.empty() ? asio::any_io_executor(asio::make_strand(ioc_))
                               : workers_[next_worker_++ % workers_.size()];
    tcp::socket socket =
        co_await acceptor_->async_accept(ex, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || shared->stopping) break;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
          ec == asio::error::no_memory || ec == asio::error::no_buffer_space) {
        // Out of descriptors: wait for some to be released, then accept again.
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      continue;
    }
    auto conn = std::make_shared<HttpConnection>(shared, std::move(socket));
    // The connection's signal reaches whatever its coroutine awaits (a departed client).
    asio::co_spawn(
        ex, [conn]() { return conn->run(); },
        asio::bind_cancellation_slot(conn->cancel_slot(), asio::detached));
  }
}

void ServerShared::add(HttpConnection* c) {
  std::lock_guard lock(mutex);
  connections.insert(c);
}

void ServerShared::remove(HttpConnection* c) {
  std::function<void()> done;
  {
    std::lock_guard lock(mutex);
    connections.erase(c);
    if (stopping && connections.empty() && on_drained) done = std::exchange(on_drained, {});
  }
  if (done) done();
}

namespace {
std::weak_ptr<HttpConnection> weak_of(HttpConnection* c) {
  return c->weak_from_this();
}
}  // namespace

void Server::stop(std::function<void()> on_drained) {
  bool drained_now = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    if (shared_->connections.empty()) {
      drained_now = true;
    } else {
      shared_->on_drained = on_drained;
    }
    for (auto* c : shared_->connections) {
      if (auto conn = weak_of(c).lock()) {
        asio::post(conn->socket().get_executor(), [conn] { conn->close_if_idle(); });
      }
    }
  }
  if (acceptor_) {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }
  if (drained_now && on_drained) on_drained();
}

void Server::close_all() {
  std::lock_guard lock(shared_->mutex);
  for (auto* c : shared_->connections) {
    if (auto conn = weak_of(c).lock()) {
      asio::post(conn->socket().get_executor(), [conn] { conn->close(); });
    }
  }
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->connections.size();
}

}  // namespace reelkeep
