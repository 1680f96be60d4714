#include "proxy/runtime/socket_write.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <string>

namespace reelkeep {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Pair {
  asio::io_context ioc;
  tcp::socket writer{ioc}, reader{ioc};
  Pair() {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    writer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
    writer.non_blocking(true);
  }
};

// What the socket does not take at once stays in the buffers, in order, with no error: the
// caller writes it later and the peer receives every byte once.
TEST(WriteNow, LeavesWhatTheSocketCannotTakeYet) {
  Pair p;
  std::string head(1000, 'h'), body(16 * 1024 * 1024, 'b');
  body[body.size() - 1] = 'z';
  WriteBuffers out{asio::buffer(head), asio::buffer(body)};
  boost::system::error_code ec;
  ASSERT_FALSE(write_now(p.writer, out, ec));
  EXPECT_FALSE(ec);
  const std::size_t left = out[0].size() + out[1].size();
  ASSERT_GT(left, 0u);
  EXPECT_EQ(out[0].size(), 0u);  // the small head went first
  EXPECT_EQ(static_cast<const char*>(out[1].data()) + out[1].size(), body.data() + body.size());

  // Asked again with the socket still full: no error, and the rest only moves forward (the
  // kernel may have made some room meanwhile, as the peer's receive buffer grows).
  const WriteBuffers before = out;
  EXPECT_FALSE(write_now(p.writer, out, ec));
  EXPECT_FALSE(ec);
  EXPECT_GE(out[1].data(), before[1].data());
  EXPECT_EQ(static_cast<const char*>(out[1].data()) + out[1].size(), body.data() + body.size());

  std::string got(head.size() + body.size(), '\0');
  std::size_t have = 0;
  p.reader.non_blocking(false);
  while (!write_now(p.writer, out, ec)) {
    ASSERT_FALSE(ec);
    have += p.reader.read_some(asio::buffer(got.data() + have, got.size() - have));
  }
  asio::read(p.reader, asio::buffer(got.data() + have, got.size() - have));
  EXPECT_TRUE(got == head + body);
}

TEST(WriteNow, ReportsAFailedWrite) {
  Pair p;
  p.writer.shutdown(tcp::socket::shutdown_send);
  std::string text = "x";
  WriteBuffers out{asio::buffer(text), asio::const_buffer()};
  boost::system::error_code ec;
  EXPECT_FALSE(write_now(p.writer, out, ec));
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace reelkeep
