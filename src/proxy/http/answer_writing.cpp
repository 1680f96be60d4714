// Whole answers: the head and the body in one write when the socket takes them at once, the
// rest (or a file body) through the loop.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proxy/http/answer_head.hpp"
#include "proxy/http/connection.hpp"

namespace reelkeep {

// Tries to send the answer without suspending: true when all of it was written, false on a socket
// error, nullopt when write_rest must go on from `rest`. The buffers in `rest` point into `out`
// and r.body, so both must stay alive and unchanged until then.
std::optional<bool> HttpConnection::write_whole_now(Response& r, bool head, unsigned version,
                                                    bool keep_alive, bool length_unknown,
                                                    std::string& out, WholeRest& rest) {
  const unsigned status = r.status;
  const bool no_body = has_no_body(status);
  // A HEAD answer or a 304 may carry the length of the body it does not send.
  const bool keep_length = (head || status == 304) && r.headers.count(http::field::content_length);
  // A HEAD answer with a known 5-byte body and no length of its own still announces
  // "Content-Length: 5"; with an unknown length it announces none.
  const Framing framing = keep_length                           ? Framing::kept_length
                          : no_body || (head && length_unknown) ? Framing::none
                                                                : Framing::length;
  const bool send_body = !head && !no_body && r.body_length() > 0;
  const bool join = send_body && !r.file && r.body.size() <= JOINED_BODY_BYTES;
  answer_head(out, r, version, keep_alive, framing, r.body_length(), join ? r.body.size() : 0);
  // Nothing has been sent at this point: the head waits in `out` for write_file_body to send it.
  if (send_body && r.file) {
    rest.file = true;
    return std::nullopt;
  }
  // Must come before the buffers are taken, as they record the address and size of `out`.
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
  const Deadline write(*this, server_->limits.write_stall_timeout);
  boost::system::error_code ec;
  co_await asio::async_write(socket_, rest.buffers, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// `out` and `rest` live in this coroutine's frame, which keeps the buffers valid while write_rest
// is suspended.
asio::awaitable<bool> HttpConnection::write_whole(Response& r, bool head, unsigned version,
                                                  bool keep_alive, bool length_unknown) {
  std::string out;
  WholeRest rest;
  if (auto done = write_whole_now(r, head, version, keep_alive, length_unknown, out, rest)) {
    co_return *done;
  }
  co_return co_await write_rest(r, out, rest);
}

}  // namespace reelkeep
