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

struct Result {
  boost::system::error_code ec;
  std::string data;
};

// A connected pair of sockets on a loop of the test's own; `reader` reads through
// `DrainingRead` buffers.
struct Pair {
  asio::io_context ioc;
  // Keeps `poll` checking the sockets when no read waits.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  tcp::socket peer{ioc}, reader{ioc};
  std::optional<Result> result;  // of the last read started, once it completed
  std::string buffer;

  Pair() {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
    enable_draining_reads(reader);
  }
  void send(std::string_view text) { asio::write(peer, asio::buffer(text)); }

  // Starts a read of up to `size` bytes.
  void start(std::size_t size, asio::cancellation_slot slot = asio::cancellation_slot()) {
    buffer.assign(size, '\0');
    result.reset();
    reader.async_read_some(
        DrainingRead(buffer.data(), buffer.size()),
        asio::bind_cancellation_slot(slot, [this](boost::system::error_code ec, std::size_t n) {
          result = Result{ec, buffer.substr(0, n)};
        }));
  }
  // Lets the loop do what it can now: handle readiness reports, complete reads.
  void poll() {
    ioc.restart();
    ioc.poll();
  }
  // Runs the loop until the last read completed, or a second has passed (result empty).
  const std::optional<Result>& finish() {
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (!result && std::chrono::steady_clock::now() < end) {
      ioc.restart();
      ioc.run_one_for(50ms);
    }
    return result;
  }
  // What the last read started got, once it completed; "(failed)" when it failed or never did.
  std::string data_read() {
    finish();
    return result && !result->ec ? result->data : "(failed)";
  }
  std::string read(std::size_t size) {
    start(size);
    return data_read();
  }
};

// After a short read the socket is taken as empty until the loop reports it readable again.
// Whenever the next bytes come (before the next read with the loop's report already handled,
// before it with the report still pending, or while it waits), the read gets them.
TEST(DrainingRead, AReadAfterAShortOneGetsWhatArrivesLater) {
  enum class When { reported_before_read, pending_at_read, while_waiting };
  for (When when : {When::reported_before_read, When::pending_at_read, When::while_waiting}) {
    SCOPED_TRACE(static_cast<int>(when));
    Pair p;
    p.send("first");
    EXPECT_EQ(p.read(64), "first");

    if (when != When::while_waiting) p.send("second");
    if (when == When::reported_before_read) p.poll();  // the report comes with no read waiting
    p.start(64);
    if (when == When::while_waiting) {
      p.poll();
      EXPECT_FALSE(p.result);
      p.send("second");
    }
    EXPECT_EQ(p.data_read(), "second");
  }
}

// A read that fills its buffer says nothing about what is left: the next read takes the rest
// at once, with nothing new arriving.
TEST(DrainingRead, AFullReadLeavesTheRestReadable) {
  Pair p;
  p.send("0123456789");
  p.poll();  // the readiness report is handled: only the reads can tell what is left
  EXPECT_EQ(p.read(4), "0123");
  EXPECT_EQ(p.read(64), "456789");
}

// After the kernel said the socket was empty, the next read waits for the loop's readiness
// report instead of trying the socket. A receive low-water mark holds back the report for a few
// bytes that a try would find: the read must not take them before the report comes.
TEST(DrainingRead, AfterAnEmptyingReadTheNextWaitsForTheReport) {
#ifndef REELKEEP_DRAINING_READ
  GTEST_SKIP() << "without TCP_INQ reads (Linux, Boost 1.81, not REELKEEP_PORTABLE) every read "
                  "tries the socket first";
#endif
  Pair p;
  p.send("first");
  EXPECT_EQ(p.read(64), "first");

  p.reader.set_option(asio::socket_base::receive_low_watermark(8));
  p.send("abc");  // below the mark: no report
  p.start(64);
  p.poll();
  EXPECT_FALSE(p.result);

  p.send("defgh");  // the mark is reached: the report comes, the read takes all
  EXPECT_EQ(p.data_read(), "abcdefgh");
}

// The peer's end of stream that came with the last bytes has been reported already and brings
// no further report: the read after those bytes must still see it.
TEST(DrainingRead, SeesAnEndOfStreamThatCameWithTheData) {
  Pair p;
  p.send("last");
  p.peer.shutdown(tcp::socket::shutdown_send);
  p.poll();  // the report of both is handled with no read waiting
  EXPECT_EQ(p.read(64), "last");
  p.start(64);
  ASSERT_TRUE(p.finish());
  EXPECT_EQ(p.result->ec, make_error_code(asio::error::eof));
}

// A read waiting after a short read still ends: at the peer's end of stream, and when it is
// cancelled.
TEST(DrainingRead, AWaitingReadEndsAtEndOfStreamOrWhenCancelled) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    Pair p;
    p.send("x");
    EXPECT_EQ(p.read(64), "x");

    asio::cancellation_signal signal;
    p.start(64, signal.slot());
    p.poll();
    ASSERT_FALSE(p.result);
    if (cancel) {
      signal.emit(asio::cancellation_type::terminal);
    } else {
      p.peer.close();
    }
    ASSERT_TRUE(p.finish());
    const boost::system::error_code want = cancel ? make_error_code(asio::error::operation_aborted)
                                                  : make_error_code(asio::error::eof);
    EXPECT_EQ(p.result->ec, want);
  }
}

}  // namespace
}  // namespace reelkeep
