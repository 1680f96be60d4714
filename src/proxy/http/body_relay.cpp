// Bodies that do not lie whole in the answer: streamed bodies (in chunks, or moved from socket
// to socket in the kernel with splice) and bodies sent from a file.
#include <fcntl.h>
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
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "proxy/http/answer_head.hpp"
#include "proxy/http/connection.hpp"

namespace reelkeep {

namespace {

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

}  // namespace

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
      // Asked anew after every wait: a connection closed meanwhile (a stop, its deadline) has
      // no descriptor, and its old number may be another connection's by now.
      const int out = socket_.native_handle();
      if (out < 0) co_return Spliced::failed;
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
      {
        const Deadline write(*this, server_->limits.write_stall_timeout);
        co_await socket_.async_wait(tcp::socket::wait_write,
                                    asio::redirect_error(asio::use_awaitable, ec));
      }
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
    const Deadline write(*this, server_->limits.write_stall_timeout);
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
      boost::system::error_code ec;
      {
        const Deadline write(*conn, conn->server_->limits.write_stall_timeout);
        co_await asio::async_write(conn->socket_, std::span(out.data(), n),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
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
  std::size_t head_sent = 0;
#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
  // The head waits in the kernel for the file's first bytes (MSG_MORE), so both leave together.
  WriteBuffers head_left{asio::buffer(head), asio::const_buffer()};
  if (!write_now(socket_, head_left, ec, MSG_MORE) && !ec) {
    const Deadline write(*this, server_->limits.write_stall_timeout);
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
    // Asked anew after every wait, as in splice_body.
    const int out = socket_.native_handle();
    if (out < 0) co_return false;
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
      {
        const Deadline write(*this, server_->limits.write_stall_timeout);
        co_await socket_.async_wait(tcp::socket::wait_write,
                                    asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) co_return false;
      continue;
    }
    if ((errno == EINVAL || errno == ENOSYS) && offset == 0) {
      copy = true;
      break;
    }
    co_return false;
  }
  if (!copy) co_return true;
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
    {
      const Deadline write(*this, server_->limits.write_stall_timeout);
      co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || ended) co_return false;
    head_sent = head.size();
    offset += got;
    since_yield += got;
    if (since_yield >= FILE_YIELD_BYTES) {
      since_yield = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  co_return true;
}

}  // namespace reelkeep
