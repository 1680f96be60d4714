// Writing to a socket without a trip through the loop when the socket takes the bytes at once:
// a small message usually fits in the socket's buffer, and the loop's write operation then costs
// more than the system call. The socket must be in non-blocking mode.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

namespace reelkeep {

using WriteBuffers = std::array<boost::asio::const_buffer, 2>;

// Writes what `socket` takes now and drops it from the front of `buffers`. True when nothing is
// left; false with `ec` clear when the rest has to wait for the socket, with `ec` set when the
// write failed. `flags`: the system's send flags (MSG_MORE, for one).
inline bool write_now(boost::asio::ip::tcp::socket& socket, WriteBuffers& buffers,
                      boost::system::error_code& ec, int flags = 0) {
  // One buffer goes by a plain send, cheaper in the kernel than a list of them.
  std::size_t sent =
      buffers[1].size() == 0 ? socket.send(buffers[0], flags, ec) : socket.send(buffers, flags, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again ||
      ec == boost::asio::error::interrupted) {
    ec = {};
    sent = 0;
  }
  for (auto& b : buffers) {
    const std::size_t n = std::min(sent, b.size());
    b += n;
    sent -= n;
  }
  return !ec && buffers[0].size() == 0 && buffers[1].size() == 0;
}

}  // namespace reelkeep
