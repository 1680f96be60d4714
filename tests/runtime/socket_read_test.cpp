#include "proxy/runtime/socket_read.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace reelkeep {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Pair {
  asio::io_context ioc;
  // Keeps `poll` checking the sockets when no read waits.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  tcp::socket peer{ioc}, reader{ioc};
  Pair() {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
    enable_draining_reads(reader);
  }
  void send(std::string_view text) { asio::write(peer, asio::buffer(text)); }
};

struct Result {
  boost::system::error_code ec;
  std::string data;
};

// Starts a read of up to `size` bytes; the result appears once the loop completes it.
std::optional<Result>& start_read(Pair& p, std::optional<Result>& out, std::string& buf,
                                  std::size_t size,
                                  asio::cancellation_slot slot = asio::cancellation_slot()) {
  buf.assign(size, '\0');
  out.reset();
  p.reader.async_read_some(
      DrainingRead(buf.data(), buf.size()),
      asio::bind_cancellation_slot(slot, [&out, &buf](boost::system::error_code ec, std::size_t n) {
        out = Result{ec, buf.substr(0, n)};
      }));
  return out;
}

// Runs the loop until `r` is set or a second has passed.
void run_until(Pair& p, const std::optional<Result>& r) {
  const auto end = std::chrono::steady_clock::now() + 1s;
  while (!r && std::chrono::steady_clock::now() < end) {
    p.ioc.restart();
    p.ioc.run_one_for(50ms);
  }
}

// After a short read the socket is taken as empty until the loop reports it readable again.
// Whenever the next bytes come (before the next read with the loop's report already handled,
// before it with the report still pending, or while it waits), the read gets them.
TEST(DrainingRead, AReadAfterAShortOneGetsWhatArrivesLater) {
  enum class When { reported_before_read, pending_at_read, while_waiting };
  for (When when : {When::reported_before_read, When::pending_at_read, When::while_waiting}) {
    SCOPED_TRACE(static_cast<int>(when));
    Pair p;
    std::optional<Result> r;
    std::string buf;
    p.send("first");
    run_until(p, start_read(p, r, buf, 64));
    ASSERT_TRUE(r && !r->ec);
    EXPECT_EQ(r->data, "first");

    if (when != When::while_waiting) p.send("second");
    if (when == When::reported_before_read) {
      p.ioc.restart();
      p.ioc.poll();  // the readiness report comes with no read waiting
    }
    start_read(p, r, buf, 64);
    if (when == When::while_waiting) {
      p.ioc.restart();
      p.ioc.poll();
      EXPECT_FALSE(r);
      p.send("second");
    }
    run_until(p, r);
    ASSERT_TRUE(r && !r->ec);
    EXPECT_EQ(r->data, "second");
  }
}

// A read that fills its buffer says nothing about what is left: the next read takes the rest
// at once, with nothing new arriving.
TEST(DrainingRead, AFullReadLeavesTheRestReadable) {
  Pair p;
  std::optional<Result> r;
  std::string buf;
  p.send("0123456789");
  p.ioc.poll();  // the readiness report is handled: only the reads can tell what is left
  run_until(p, start_read(p, r, buf, 4));
  ASSERT_TRUE(r && !r->ec);
  EXPECT_EQ(r->data, "0123");
  run_until(p, start_read(p, r, buf, 64));
  ASSERT_TRUE(r && !r->ec);
  EXPECT_EQ(r->data, "456789");
}

// After the kernel said the socket was empty, the next read waits for the loop's readiness
// report instead of trying the socket. A receive low-water mark holds back the report for a few
// bytes that a try would find: the read must not take them before the report comes.
TEST(DrainingRead, AfterAnEmptyingReadTheNextWaitsForTheReport) {
  Pair p;
  std::optional<Result> r;
  std::string buf;
  p.send("first");
  run_until(p, start_read(p, r, buf, 64));
  ASSERT_TRUE(r && !r->ec);

  p.reader.set_option(asio::socket_base::receive_low_watermark(8));
  p.send("abc");  // below the mark: no report
  start_read(p, r, buf, 64);
  p.ioc.restart();
  p.ioc.poll();
  EXPECT_FALSE(r);

  p.send("defgh");  // the mark is reached: the report comes, the read takes all
  run_until(p, r);
  ASSERT_TRUE(r && !r->ec);
  EXPECT_EQ(r->data, "abcdefgh");
}

// The peer's end of stream that came with the last bytes has been reported already and brings
// no further report: the read after those bytes must still see it.
TEST(DrainingRead, SeesAnEndOfStreamThatCameWithTheData) {
  Pair p;
  std::optional<Result> r;
  std::string buf;
  p.send("last");
  p.peer.shutdown(tcp::socket::shutdown_send);
  p.ioc.poll();  // the report of both is handled with no read waiting
  run_until(p, start_read(p, r, buf, 64));
  ASSERT_TRUE(r && !r->ec);
  EXPECT_EQ(r->data, "last");
  run_until(p, start_read(p, r, buf, 64));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ec, make_error_code(asio::error::eof));
}

// A read waiting after a short read still ends: at the peer's end of stream, and when it is
// cancelled.
TEST(DrainingRead, AWaitingReadEndsAtEndOfStreamOrWhenCancelled) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    Pair p;
    std::optional<Result> r;
    std::string buf;
    p.send("x");
    run_until(p, start_read(p, r, buf, 64));
    ASSERT_TRUE(r && !r->ec);

    asio::cancellation_signal signal;
    start_read(p, r, buf, 64, signal.slot());
    p.ioc.restart();
    p.ioc.poll();
    ASSERT_FALSE(r);
    if (cancel) {
      signal.emit(asio::cancellation_type::terminal);
    } else {
      p.peer.close();
    }
    run_until(p, r);
    ASSERT_TRUE(r);
    const boost::system::error_code want = cancel ? make_error_code(asio::error::operation_aborted)
                                                  : make_error_code(asio::error::eof);
    EXPECT_EQ(r->ec, want);
  }
}

}  // namespace
}  // namespace reelkeep
