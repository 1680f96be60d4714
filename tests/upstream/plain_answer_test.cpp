/*
 * Holds read_plain_answer against Beast's response parser. The first test gives both the same head
 * and requires equal status, header lines, keep-alive and body length. The second lists heads for
 * which the function must return nothing, among them some that are valid HTTP but not plain
 * enough.
 */
#include "proxy/upstream/plain_answer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>
#include <utility>
#include <vector>

namespace reelkeep {
namespace {

namespace http = boost::beast::http;
using Lines = std::vector<std::pair<std::string, std::string>>;

// A plain answer must read exactly as the general parser reads it.
TEST(PlainAnswer, ReadsWhatTheGeneralParserReads) {
  struct Case {
    std::string head;
    bool head_method = false;
  };
  // Accepted edge cases include an empty reason after "200 ", blanks around a value, a length of
  // "007" read as 7, and bytes above 0x7f. The row marked true answers a HEAD request.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length:0\r\nX-Pad: \t spaced  value \t \r\n\r\n"},
      {"HTTP/1.1 200 \r\nX-Empty:\r\nX-Blank:   \r\nContent-Length: 007\r\n\r\n"},
      {"HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 3\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 3\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nConnection: ,keep-alive,, upgrade\r\nContent-Length: 3\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nX-Text: caf\xc3\xa9\r\nContent-Length: 1\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nContent-Length: 1\r\n\r\n"},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/100\r\nContent-Length: "
       "10\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(700, 'v') + "\r\nContent-Length: 1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto plain = read_plain_answer(c.head, c.head_method);
    ASSERT_TRUE(plain) << c.head;

    http::response_parser<http::empty_body> general;
    // Has to be set before any input is put in: it tells the parser that no body follows, whatever
    // Content-Length says, as is the case for an answer to HEAD.
    general.skip(c.head_method);
    general.body_limit(boost::none);
    boost::system::error_code ec;
    // The parser is not eager, so it stops after the header and does not ask for the body that the
    // head announces. An error here means that the row itself is not valid input for the
    // comparison.
    general.put(boost::asio::buffer(c.head), ec);
    ASSERT_FALSE(ec) << c.head << ": " << ec.message();
    ASSERT_TRUE(general.is_header_done());

    EXPECT_EQ(plain->head.status, general.get().result_int()) << c.head;
    // Ordered pairs, not a map, so that repeated names such as the two Set-Cookie lines, their
    // spelling and their order all count in the comparison.
    Lines expected, got;
    for (const auto& f : general.get()) expected.emplace_back(f.name_string(), f.value());
    for (const auto& f : plain->head.headers) {
      got.emplace_back(f.name_string(), f.value());
      // The enum stored with a line must agree with its text, or a lookup by enum would miss the
      // header or find the wrong one.
      EXPECT_EQ(f.name(), http::string_to_field(f.name_string()));
    }
    EXPECT_EQ(got, expected) << c.head;
    EXPECT_EQ(plain->keep_alive, general.keep_alive()) << c.head;
    // The HEAD row announces 100 bytes but must give 0, because no body bytes follow on the
    // connection.
    EXPECT_EQ(plain->length, c.head_method ? 0 : general.content_length().value_or(0)) << c.head;
  }
}

TEST(PlainAnswer, LeavesEverythingElseToTheGeneralParser) {
  // A valid ending, so that a head built with it is refused for what stands before it. After
  // another Content-Length line it makes a duplicate, which is refused even though both say 3.
  const std::string tail = "Content-Length: 3\r\n\r\n";
  std::string many_lines;
  for (int i = 0; i < 20; ++i) many_lines += "X-Pad-" + std::to_string(i) + ": v\r\n";
  // The twenty-digit length is more than 64 bits can hold. X-Far puts its control character after
  // 600 good bytes, so a value has to be checked to its end. A head without Content-Length is
  // refused as well, since nothing in it tells where the body ends.
  for (const std::string& head : std::vector<std::string>{
           "HTTP/1.0 200 OK\r\n" + tail,
           "HTTP/1.1 100 Continue\r\n\r\n",
           "HTTP/1.1 204 No Content\r\n" + tail,
           "HTTP/1.1 304 Not Modified\r\n" + tail,
           "HTTP/1.1 200\r\n" + tail,
           std::string("HTTP/1.1 200 OK\r\n\r\n"),
           "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + tail,
           std::string("HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\n"),
           std::string("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"),
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + tail,
           "HTTP/1.1 200 OK\r\nX-Folded: a\r\n b\r\n" + tail,
           "HTTP/1.1 200 OK\r\nX-Ctl: a\x01z\r\n" + tail,
           "HTTP/1.1 200 OK\r\nX-Lf: a\nX-B: b\r\n" + tail,
           "HTTP/1.1 200 OK\r\nX-Cr: a\rb\r\n" + tail,
           "HTTP/1.1 200 O\rK\r\n" + tail,
           "HTTP/1.1 200 OK\r\nX-Del: a\x7f\r\n" + tail,
           "HTTP/1.1 200 OK\r\nX-Nul: a" + std::string(1, '\0') + "b\r\n" + tail,
           "HTTP/1.1 200 OK\r\nX-Far: " + std::string(600, 'v') + "\x01\r\n" + tail,
           "HTTP/1.1 200 OK\r\nBad Name: x\r\n" + tail,
           "HTTP/1.1 200 OK\r\n: nameless\r\n" + tail,
           // on a line further down than any answer before it reached
           "HTTP/1.1 200 OK\r\n" + many_lines + ": nameless\r\n" + tail,
           "HTTP/1.1 200 OK\r\nConnection: close;x\r\n" + tail,
           "HTTP/1.1 200 OK\r\nX-Long: " + std::string(MAX_HEADER_FIELD_BYTES + 1, 'v') + "\r\n" +
               tail,
       }) {
    // The message is cut to 60 characters because some heads are very long.
    EXPECT_FALSE(read_plain_answer(head, false)) << head.substr(0, 60);
  }
}

}  // namespace
}  // namespace reelkeep
