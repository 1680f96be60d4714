// Reading a socket only when it may hold something.
//
// The loop's read tries the socket first and waits for readiness only when that try finds
// nothing. On a request–answer connection the try usually finds nothing: the peer has not
// answered yet. Each such try is a system call for nothing, about one and a half per forwarded
// request.
//
// The kernel can say, with each read, whether anything is left to read: the bytes still queued,
// or one when the peer's end of stream or an error is pending (TCP_INQ). When nothing is left,
// whatever comes later is reported by the loop's edge-triggered readiness, so the next read can
// wait for that report without trying first. The loop already keeps that state per socket
// ("exhausted", cleared by the next readiness report); it just sets it only at end of stream.
// A `DrainingRead` buffer sets it whenever the kernel says the socket is empty, on the loop this
// was written for (epoll, Boost 1.81) and on sockets set up with `enable_draining_reads`.
// Elsewhere, and in a build that takes the portable branches (REELKEEP_PORTABLE), it reads like
// any buffer.
//
// The end of stream needs the kernel's word: it is no edge of its own once it has been reported,
// so a read that merely came back short must not be taken as having emptied the socket.
//
// Reads of the socket outside the loop (a splice, a peek) only take data away, so they cannot
// hide a report the loop waits for.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/config.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>
#include <cstddef>

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    BOOST_VERSION == 108100 && defined(__linux__) && !defined(REELKEEP_PORTABLE)
#define REELKEEP_DRAINING_READ 1
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <cerrno>
#include <cstring>
#endif

namespace reelkeep {

struct DrainingRead {
  using value_type = boost::asio::mutable_buffer;
  using const_iterator = const boost::asio::mutable_buffer*;

  DrainingRead(void* data, std::size_t size) : buffer(data, size) {}
  explicit DrainingRead(boost::asio::mutable_buffer b) : buffer(b) {}

  const_iterator begin() const { return &buffer; }
  const_iterator end() const { return &buffer + 1; }

  boost::asio::mutable_buffer buffer;
};

// Asks the kernel to tell, with each read, what is left (see above). Without it a
// `DrainingRead` never takes the socket as empty.
inline void enable_draining_reads(boost::asio::ip::tcp::socket& socket) {
#ifdef REELKEEP_DRAINING_READ
  const int on = 1;
  ::setsockopt(socket.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on);
#else
  (void)socket;
#endif
}

}  // namespace reelkeep

#ifdef REELKEEP_DRAINING_READ
namespace boost::asio::detail {

// The loop's receive operation for one buffer: as the general one, but it reports the socket
// exhausted when the kernel says nothing is left, so the loop waits for the next readiness
// report before it tries the socket again.
template <>
class reactive_socket_recv_op_base<reelkeep::DrainingRead> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const reelkeep::DrainingRead& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffer_(buffers.buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    for (;;) {
      iovec iov{o->buffer_.data(), o->buffer_.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(o->socket_, &msg, o->flags_);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
        o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
        o->bytes_transferred_ = 0;
        return stream ? done_and_exhausted : done;  // as the general operation
      }
      o->ec_ = {};
      o->bytes_transferred_ = static_cast<std::size_t>(n);
      if (!stream) return done;
      if (n == 0) {
        if (o->buffer_.size() > 0) o->ec_ = boost::asio::error::eof;
        return done_and_exhausted;
      }
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
          int left = 0;
          std::memcpy(&left, CMSG_DATA(c), sizeof left);
          return left == 0 ? done_and_exhausted : done;
        }
      }
      return done;  // the kernel did not say: the next read tries again
    }
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  boost::asio::mutable_buffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif
