// Private to the HTTP server's files: the connection and what its parts share (the request
// loop in connection.cpp, answers in answer_writing.cpp, streamed and file bodies in
// body_relay.cpp, the departure watcher in departure_watch.cpp).
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/http/server.hpp"
#include "proxy/runtime/socket_write.hpp"

namespace reelkeep {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A body up to this size is copied behind its head, so that both go in one plain send: the
// copy costs less than the kernel's handling of a list of buffers.
inline constexpr std::size_t JOINED_BODY_BYTES = 4 * 1024;

// Statuses whose answers never carry a body.
inline bool has_no_body(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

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

  // The deadline of one phase of the connection's work: waiting for a request, reading its
  // head, waiting for a piece of its body, one write of the answer. It holds while the guard
  // lives; when the phase ends, the deadline of the phase around it (none, between phases) is
  // back. A phase of its own without a deadline (the handler at work) is bounded by its own
  // limits. Phases nest, never overlap. Deadlines are plain stores: the watchdog looks at them
  // on its own tick, so a phase never re-arms a kernel timer.
  class Deadline {
   public:
    Deadline(HttpConnection& conn, std::chrono::milliseconds limit)
        : conn_(conn), outer_(std::exchange(conn.deadline_, Clock::now() + limit)) {}
    explicit Deadline(HttpConnection& conn)
        : conn_(conn), outer_(std::exchange(conn.deadline_, Clock::time_point::max())) {}
    ~Deadline() { conn_.deadline_ = outer_; }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

   private:
    HttpConnection& conn_;
    Clock::time_point outer_;
  };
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

// Completes when the peer has closed or reset the connection. Pipelined request bytes mean the
// client is still there: the watcher then parks until the stream ends.
asio::awaitable<void> watch_client(std::shared_ptr<HttpConnection> conn,
                                   std::shared_ptr<StreamWatch> watch);

}  // namespace reelkeep
