/*
 * Drives proxy_to against local upstreams and checks both ends of each exchange: the request the
 * upstream recorded and the response handed back. A test builds a Request, runs the coroutine to
 * its end on the fixture's loop, then reads the body from memory or from the stream, depending on
 * how the response was delivered. FakeUpstream serves well-formed answers, while RawUpstream
 * writes bytes by hand for answers that stall or break off. The log is captured where its lines,
 * or the absence of the API key in them, are part of the result.
 */
#include "proxy/forwarding/proxy_to.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <regex>
#include <sstream>

#include "forwarding/forwarding_fixture.hpp"
#include "proxy/http/server.hpp"
#include "proxy/runtime/config.hpp"
#include "proxy/runtime/log.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client.hpp"

namespace reelkeep {
namespace {

using test::FakeResponse;
using test::FakeUpstream;
using test::Latch;
using test::RawUpstream;
using test::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* KEY = "k3y-for-tests";

// A request body that cannot be read (the client went away mid-body).
class FailingBody final : public BodyReader {
 public:
  // Fails on the first read, whatever size is asked for, so no part of the body is ever delivered.
  asio::awaitable<BodyRead> read(std::size_t) override {
    co_return BodyRead{BodyRead::Status::failed, {}, "connection reset"};
  }
};

// Gives each test a ProxyState wired to the loop's client, with the API key in the environment.
// The helpers hide the coroutine and the two kinds of response body, so the tests read as plain
// sequential code.
class ProxyToTest : public test::LoopFixture {
 protected:
  void SetUp() override {
    test::LoopFixture::SetUp();
    // The base class has to run its setup first, since the client is taken from it here.
    state.client = client;
  }
  void TearDown() override {
    // The state lets go of the client before the base class tears down what it set up.
    state.client.reset();
    test::LoopFixture::TearDown();
  }

  Response forward(Request& req, const std::string& base, bool key = true) {
    // The coroutine finishes inside run(), so passing req and base by reference is fine even when
    // base is a temporary.
    return run(proxy_to(state, req, base, key));
  }

  // Verb and method text are separate arguments because an unusual method has only its text:
  // "FROBNICATE" goes with verb::unknown.
  static Request make(http::verb verb, std::string method, std::string target,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::fields fields;
    // insert() keeps repeated names as separate lines, which the X-Multi case depends on; set()
    // would leave just the last one.
    for (auto& [n, v] : headers) fields.insert(n, v);
    return Request(verb, std::move(method), std::move(target), std::move(fields));
  }

  static std::string header(const Response& r, std::string_view name) {
    auto it = r.headers.find(name);
    // The marker keeps a missing header apart from one with an empty value. For a repeated name
    // this shows a single line, so such headers are counted instead.
    return it == r.headers.end() ? std::string("<absent>") : std::string(it->value());
  }

  // Reading a streamed body uses it up, so call this once per response.
  std::string body_of(Response& r) {
    if (!r.streamed()) return r.body;
    return run(test::read_all(*r.stream));
  }

  // Declared before state, so the key is in the environment when the state is constructed.
  ScopedEnv env{{{"REELKEEP_API_KEY", KEY}}};
  ProxyState state;
};

// With the key on, the gateway's pair goes first and the caller's own api_key pairs are removed:
// "?page=2&api_key=evil&&sort=asc" becomes "?api_key=k3y-for-tests&page=2&sort=asc". With it off,
// the caller's api_key is left alone. Empty pieces between ampersands vanish either way, and a
// query made of nothing else loses its question mark. Existing escapes such as %20 are not
// decoded, and a bare "api_key" without an equals sign stays.
TEST_F(ProxyToTest, RewritesTheUrl) {
  FakeUpstream up;
  const std::string k = KEY;
  struct Case {
    const char* target;
    bool key;
    std::string expected;
  };
  const Case cases[] = {
      {"/api/v1/items?page=2&api_key=evil&&sort=asc", true,
       "/api/v1/items?api_key=" + k + "&page=2&sort=asc"},
      {"/api/v1/items?page=2&api_key=evil&&sort=asc", false,
       "/api/v1/items?page=2&api_key=evil&sort=asc"},
      {"/api/v1/items", true, "/api/v1/items?api_key=" + k},
      {"/api/v1/items", false, "/api/v1/items"},
      {"/api/v1/items?", true, "/api/v1/items?api_key=" + k},
      {"/api/v1/items?&&", false, "/api/v1/items"},
      {"/api/v1/s?q=a%20b&x=%26&api_key", true,
       "/api/v1/s?api_key=" + k + "&q=a%20b&x=%26&api_key"},
      {"/api/v1/s?api_key=a&api_key=b", true, "/api/v1/s?api_key=" + k},
  };
  for (const auto& c : cases) {
    auto req = make(http::verb::get, "GET", c.target);
    auto res = forward(req, up.url(), c.key);
    EXPECT_EQ(res.status, 200u);
    // One upstream serves all the cases, so the latest recorded request belongs to this one.
    EXPECT_EQ(up.requests().back().target, c.expected) << c.target << " key=" << c.key;
  }
}

// Characters with a meaning in a URL must be escaped, or the key would split the query: an
// unescaped "a&b" would arrive as the value "a" and a second parameter "b". Letters, digits and
// "-_.~" stay as they are, and bytes beyond ASCII are escaped one by one, so the two bytes of "é"
// become %C3%A9.
TEST_F(ProxyToTest, TheApiKeyArrivesIntactWhateverItHolds) {
  FakeUpstream up;
  const std::pair<std::string, std::string> cases[] = {
      {"a&b=c#d+e f%g/h?i", "a%26b%3Dc%23d%2Be%20f%25g%2Fh%3Fi"},
      {"plain-Key_1.~", "plain-Key_1.~"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& [key, encoded] : cases) {
    // Replaces the fixture's key for this round. The state was built earlier, so the new key can
    // only appear if it is looked up when the request is forwarded.
    ScopedEnv with_key({{"REELKEEP_API_KEY", key}});
    auto req = make(http::verb::get, "GET", "/api/v1/items?page=2");
    EXPECT_EQ(forward(req, up.url()).status, 200u);
    const std::string target = up.requests().back().target;
    EXPECT_EQ(target, "/api/v1/items?api_key=" + encoded + "&page=2");
    // What the backend reads back as the key's value is the key itself.
    auto params = boost::urls::parse_origin_form(target)->params();
    // Must end the test when the parameter is missing, because the iterator is dereferenced next.
    ASSERT_NE(params.find("api_key"), params.end());
    EXPECT_EQ((*params.find("api_key")).value, key);
    EXPECT_EQ((*params.find("page")).value, "2");
  }
}

// Method names are case-sensitive, so the text has to travel rather than the verb: "get" arrives
// in lower case and "FROBNICATE" arrives although Beast has no verb for it.
TEST_F(ProxyToTest, SendsEveryMethodAsTheClientWroteIt) {
  FakeUpstream up;
  const std::pair<http::verb, const char*> cases[] = {
      {http::verb::get, "GET"},     {http::verb::post, "POST"},
      {http::verb::put, "PUT"},     {http::verb::delete_, "DELETE"},
      {http::verb::head, "HEAD"},   {http::verb::options, "OPTIONS"},
      {http::verb::patch, "PATCH"}, {http::verb::propfind, "PROPFIND"},
      {http::verb::trace, "TRACE"}, {http::verb::unknown, "FROBNICATE"},
      {http::verb::unknown, "get"}};
  for (const auto& [verb, text] : cases) {
    auto req = make(verb, text, "/api/v1/m");
    auto res = forward(req, up.url());
    EXPECT_EQ(res.status, 200u) << text;
    EXPECT_EQ(up.requests().back().method, text);
  }
}

TEST(UpstreamUrl, NoPathReachesTheAuthority) {
  const std::pair<const char*, const char*> cases[] = {
      {"/x", "http://127.0.0.1:5173/x"},
      {"@127.0.0.1:3002/api/v1/x", "http://127.0.0.1:5173/@127.0.0.1:3002/api/v1/x"},
      {":3002/x", "http://127.0.0.1:5173/:3002/x"},
      {"*", "http://127.0.0.1:5173/*"},
      {"//127.0.0.1:3002/x", "http://127.0.0.1:5173//127.0.0.1:3002/x"},
  };
  for (const auto& [path, url] : cases) {
    EXPECT_EQ(upstream_url("http://127.0.0.1:5173", path, "", false), url) << path;
  }
}

// The headers fall into three groups. End-to-end ones such as Authorization and Cookie pass, Host
// and Content-Length are written anew for the upstream, and Origin, Referer and the
// connection-level ones are dropped. X-Hop is dropped because the Connection header names it, and
// X-Latin1 because its value holds the byte 0xE9.
TEST_F(ProxyToTest, FiltersRequestHeaders) {
  FakeUpstream up;
  auto req = make(http::verb::post, "POST", "/api/v1/h",
                  {{"Host", "gateway.example:8888"},
                   {"Origin", "tauri://localhost"},
                   {"Referer", "http://gateway.example/page"},
                   {"Authorization", "Bearer abc"},
                   {"Cookie", "a=1"},
                   {"X-Multi", "one"},
                   {"X-Multi", "two"},
                   {"X-Latin1", "caf\xe9"},
                   {"Connection", "keep-alive, X-Hop"},
                   {"X-Hop", "1"},
                   {"Keep-Alive", "timeout=5"},
                   {"TE", "trailers"},
                   {"Trailer", "X-Sum"},
                   {"Upgrade", "websocket"},
                   {"Proxy-Connection", "keep-alive"},
                   {"Transfer-Encoding", "chunked"},
                   {"Content-Length", "999"},
                   {"Content-Type", "application/json"}});
  // Seven bytes, while the client's header claims 999. The upstream must see 7, or it would wait
  // for bytes that never come.
  req.set_body("{\"a\":1}");
  auto res = forward(req, up.url());
  EXPECT_EQ(res.status, 200u);

  auto seen = up.requests().at(0);
  EXPECT_EQ(seen.header("Authorization"), "Bearer abc");
  EXPECT_EQ(seen.header("Cookie"), "a=1");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  // The expected Host is the upstream's address and port, which is its URL without the scheme.
  EXPECT_EQ(seen.header("Host"), up.url().substr(std::string("http://").size()));
  std::vector<std::string> multi;
  for (const auto& f : seen.headers) {
    if (f.name_string() == "X-Multi") multi.emplace_back(f.value());
  }
  // Repeated lines must stay separate and in their order, not joined into one or cut to the last.
  EXPECT_EQ(multi, (std::vector<std::string>{"one", "two"}));
  for (const char* gone : {"Origin", "Referer", "X-Latin1", "X-Hop", "Keep-Alive", "TE", "Trailer",
                           "Upgrade", "Proxy-Connection", "Transfer-Encoding"}) {
    EXPECT_FALSE(seen.has_header(gone)) << gone;
  }
  EXPECT_EQ(seen.header("Content-Length"), "7");
  EXPECT_EQ(seen.body, "{\"a\":1}");
}

TEST_F(ProxyToTest, FiltersResponseHeadersAndKeepsEncodedBytesWithTheirEncoding) {
  // "hello\n" compressed with gzip: passed on as they are, so still labelled as gzip.
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\xe7\x02\x00"
      "\x20\x30\x3a\x36\x06\x00\x00\x00",
      26);
  FakeUpstream up;
  // Covers a repeated name, a connection-level header and a value with a control byte, next to
  // headers that must pass.
  up.respond([&](const RecordedRequest&) {
    return FakeResponse{200,
                        {{"Content-Type", "application/json"},
                         {"Content-Encoding", "gzip"},
                         {"ETag", "\"v1\""},
                         {"Set-Cookie", "a=1"},
                         {"Set-Cookie", "b=2"},
                         {"Keep-Alive", "timeout=5"},
                         {"X-Control", "bad\x01value"}},
                        gz,
                        {},
                        {}};
  });
  // Buffered, and streamed (a video path).
  for (const char* target : {"/api/v1/data", "/api/v1/video/1"}) {
    SCOPED_TRACE(target);
    auto req = make(http::verb::get, "GET", target,
                    {{"Accept-Encoding", "gzip, deflate, br"}, {"X-Other", "1"}});
    auto res = forward(req, up.url());
    EXPECT_EQ(res.status, 200u);
    // "/video" in the path is what makes the second round stream. The same header checks then run
    // on both delivery paths.
    EXPECT_EQ(res.streamed(), std::string_view(target).find("/video") != std::string::npos);
    // Compares the compressed bytes. Had they been unpacked on the way, the gzip label checked
    // next would be wrong for the body.
    EXPECT_EQ(body_of(res), gz);
    EXPECT_EQ(header(res, "Content-Encoding"), "gzip");
    EXPECT_EQ(header(res, "Keep-Alive"), "<absent>");
    EXPECT_EQ(header(res, "X-Control"), "<absent>");
    EXPECT_EQ(header(res, "ETag"), "\"v1\"");
    EXPECT_EQ(header(res, "Content-Type"), "application/json");
    // Cookies cannot be merged into one line, so both must survive.
    EXPECT_EQ(res.headers.count("Set-Cookie"), 2u);
    // The backend is never asked for a compressed answer.
    EXPECT_FALSE(up.requests().back().has_header("Accept-Encoding"));
    EXPECT_EQ(up.requests().back().header("X-Other"), "1");
  }
}

TEST_F(ProxyToTest, ForwardsAnOversizedBodyAsEmptyAndACutOneNotAtAll) {
  FakeUpstream up;
  auto big = make(http::verb::post, "POST", "/api/v1/upload",
                  {{"Content-Length", std::to_string(11u << 20)}});
  // 11 MiB is 11,534,336 bytes, above the limit of 10,485,760.
  big.set_body(std::string(11u << 20, 'x'));
  auto failing = make(http::verb::put, "PUT", "/api/v1/upload", {{"Transfer-Encoding", "chunked"}});
  failing.set_body_reader(std::make_shared<FailingBody>());
  // The limit is 10 MiB: a body of exactly that goes whole, one byte more goes empty.
  auto within = make(http::verb::post, "POST", "/api/v1/upload");
  within.set_body(std::string(10'485'760, 'y'));
  auto just_over = make(http::verb::post, "POST", "/api/v1/upload");
  just_over.set_body(std::string(10'485'761, 'z'));

  auto res = forward(big, up.url());
  EXPECT_EQ(res.status, 200u);
  auto seen = up.requests().back();
  EXPECT_EQ(seen.body, "");
  // The length has to match the emptied body. Passing on the client's 11,534,336 would leave the
  // upstream waiting for it.
  EXPECT_EQ(seen.header("Content-Length"), "0");
  EXPECT_FALSE(seen.has_header("Transfer-Encoding"));

  // A body that could not be read to its end: nothing of the request reaches the upstream.
  res = forward(failing, up.url());
  EXPECT_EQ(res.status, 400u);
  // The one recorded request is the oversized upload from before, so the failed one added nothing.
  EXPECT_EQ(up.requests().size(), 1u);

  res = forward(within, up.url());
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(up.requests().back().body.size(), 10'485'760u);

  res = forward(just_over, up.url());
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(up.requests().back().body, "");
  EXPECT_EQ(up.requests().back().header("Content-Length"), "0");
}

// Any one of three things is enough to stream: a Range header on the request, "/video" in the
// path, or the content type. The type is compared by case and in full: "video/mp4" streams but
// "Video/mp4" does not, and "application/octet-stream" streams only without parameters. An answer
// with none of these is buffered.
TEST_F(ProxyToTest, DecidesBetweenStreamingAndBuffering) {
  FakeUpstream up;
  up.respond([](const RecordedRequest& r) {
    auto q = r.target.find("ct=");
    // Everything after "ct=" becomes the Content-Type, so ct has to be the last parameter in a
    // target.
    std::string ct = q == std::string::npos ? "" : r.target.substr(q + 3);
    // A request target cannot hold a raw space, so the table writes %20:
    // "application/octet-stream;%20charset=binary" turns into the header value with a space. Each
    // pass removes one %20, so the loop ends.
    for (std::size_t p; (p = ct.find("%20")) != std::string::npos;) ct.replace(p, 3, " ");
    FakeResponse res{200, {}, "payload", {}, {}};
    if (!ct.empty()) res.headers.emplace_back("Content-Type", ct);
    return res;
  });
  struct Case {
    std::string target;
    bool range;
    bool streamed;
  };
  const Case cases[] = {
      {"/api/v1/file/1?ct=text/plain", false, false},
      {"/api/v1/file/1?ct=video/mp4", false, true},
      {"/api/v1/file/1?ct=application/octet-stream", false, true},
      {"/api/v1/file/1?ct=application/octet-stream;%20charset=binary", false, false},
      {"/api/v1/file/1?ct=Video/mp4", false, false},
      {"/api/v1/videos/1?ct=application/json", false, true},
      {"/api/v1/file/1/video?ct=application/json", false, true},
      {"/api/v1/file/1?ct=application/json", true, true},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.range) headers.emplace_back("Range", "bytes=0-");
    auto req = make(http::verb::get, "GET", c.target, headers);
    auto res = forward(req, up.url(), false);
    EXPECT_EQ(res.streamed(), c.streamed) << c.target << " range=" << c.range;
    // The way of delivery must not change the bytes.
    EXPECT_EQ(body_of(res), "payload") << c.target;
  }
}

TEST_F(ProxyToTest, PassesRangeAnswersThroughUnchanged) {
  FakeUpstream up;
  up.respond([](const RecordedRequest& r) {
    // A Range header that was lost or altered on the way shows up as a 416.
    if (r.header("Range") != "bytes=2-5") return FakeResponse{416, {}, "", {}, {}};
    return FakeResponse{206,
                        {{"Content-Type", "text/plain"},
                         {"Content-Range", "bytes 2-5/10"},
                         {"Accept-Ranges", "bytes"}},
                        "2345",
                        {},
                        {}};
  });
  auto req = make(http::verb::get, "GET", "/api/v1/file/1/raw", {{"Range", "bytes=2-5"}});
  // Flushing before the capture keeps earlier lines out of it. The flush after the call gets this
  // exchange's lines written before the captured text is read.
  flush_log();
  testing::internal::CaptureStderr();
  auto res = forward(req, up.url());
  flush_log();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 206u);
  ASSERT_TRUE(res.streamed());
  EXPECT_EQ(header(res, "Content-Range"), "bytes 2-5/10");
  EXPECT_EQ(header(res, "Accept-Ranges"), "bytes");
  // Both ends of a byte range count, so 2-5 is four bytes.
  EXPECT_EQ(header(res, "Content-Length"), "4");
  EXPECT_EQ(body_of(res), "2345");
  EXPECT_THAT(log, HasSubstr("[proxy] --> GET /api/v1/file/1/raw (glyphden) range=bytes=2-5\n"));
  // The word "streaming" stands where a buffered answer has its body size, because the body has
  // not been read yet. The last three fields repeat Content-Length, Accept-Ranges and
  // Content-Range.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\[proxy\] <-- GET /api/v1/file/1/raw 206 streaming \d+ms )"
                      R"(cl=4 ar=bytes cr=bytes 2-5/10\n)")))
      << log;
}

// The answer starts before the upstream has finished, and dropping it (the server does so
// when the client leaves) ends the upstream transfer.
TEST_F(ProxyToTest, StreamsAsTheUpstreamSendsAndStopsWhenDropped) {
  Latch closed;
  RawUpstream up([&](RawUpstream::Conn& c, const std::string&) {
    // Promises 1,000,000 bytes but sends five. A proxy that waited for the whole body could not
    // return from forward() here.
    c.write(
        "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 1000000\r\n\r\n"
        "first");
    // Holds the connection open until the gateway closes it. The latch therefore opens only when
    // the far side ended the transfer.
    if (c.wait_closed(std::chrono::seconds(30))) closed.open();
    return false;
  });
  auto req = make(http::verb::get, "GET", "/api/v1/file/1/video");
  auto res = forward(req, up.url());
  EXPECT_EQ(res.status, 200u);
  ASSERT_TRUE(res.streamed());
  EXPECT_EQ(header(res, "Content-Length"), "1000000");
  std::string chunk;
  boost::system::error_code ec;
  EXPECT_TRUE(run(res.stream->next(chunk, ec)));
  EXPECT_EQ(chunk, "first");
  // Destroying the stream is the only signal given; nothing else tells the transfer to stop.
  res.stream.reset();
  EXPECT_TRUE(closed.wait()) << "the upstream transfer went on after the body was dropped";
}

// Through the server: a long body of known length (which the server may move socket to socket
// in the kernel) arrives whole, twice on the same upstream connection; one that the upstream
// stops early cuts the client's connection instead of ending it as if complete.
TEST_F(ProxyToTest, LongBodiesReachTheClientWholeOrVisiblyCut) {
  constexpr std::size_t total = 8u << 20;
  std::string body(total, '\0');
  // The i / 4096 term shifts the pattern from one 4096-byte block to the next, so a lost or
  // repeated block changes the content: byte 0 is 0, while byte 4096 is (28672 + 1) % 251 = 59.
  for (std::size_t i = 0; i < total; ++i) body[i] = static_cast<char>((i * 7 + i / 4096) % 251);
  std::atomic<bool> cut = false;  // read by the upstream's thread
  RawUpstream up([&](RawUpstream::Conn& c, const std::string&) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
            std::to_string(total) + "\r\n\r\n");
    // In the cut case 4 MiB follow a header that promised 8 MiB, and returning false then ends the
    // connection.
    c.write(cut ? std::string_view(body).substr(0, total / 2) : std::string_view(body));
    return !cut;
  });
  const std::string base = up.url();
  // The handler keeps a reference to base, which is declared earlier and so outlives the server.
  Server server(ioc, [&](Request& req) { return proxy_to(state, req, base, false); });
  // bind() returns an error that is false on success. Port 0 lets the system choose, so the real
  // port is read back afterwards.
  ASSERT_FALSE(server.bind("127.0.0.1:0"));
  server.start();
  const auto port = server.local_endpoint().port();
  for (int i = 0; i < 2; ++i) {
    auto r = test::http_request(port, "GET", "/video/a.mp4");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body.size(), total);
    // Compared as a bool, because EXPECT_EQ would print both 8 MiB strings on a mismatch.
    EXPECT_TRUE(r.body == body);
  }
  // A single connection after two downloads shows that the first body was read exactly to its end,
  // leaving the connection fit for reuse.
  EXPECT_EQ(up.connections(), 1);

  // Both downloads are over by now, so the change affects only the next request.
  cut = true;
  // Works on raw bytes because the test has to count how much arrived of a body shorter than its
  // header says.
  const auto raw = test::raw_exchange(port, "GET /video/b.mp4 HTTP/1.1\r\nHost: x\r\n\r\n",
                                      std::chrono::seconds(10));
  const auto head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << raw.substr(0, 200);
  // The 4 is the blank line that ends the head. Exactly 4,194,304 body bytes must follow it, with
  // no padding or error text added.
  EXPECT_EQ(raw.size() - head_end - 4, total / 2);  // then the connection closed

  server.stop([] {});
}

TEST_F(ProxyToTest, AnswersTheFinalLocationOfARedirect) {
  FakeUpstream up;
  up.respond([](const RecordedRequest& r) {
    // Matches by prefix, since the key is added to the query and the target is longer than the
    // path.
    if (r.target.starts_with("/api/v1/old")) {
      return FakeResponse{301, {{"Location", "/api/v1/new"}}, "moved", {}, {}};
    }
    return FakeResponse{200, {{"X-Where", "new"}}, "new place", {}, {}};
  });
  auto req = make(http::verb::get, "GET", "/api/v1/old");
  auto res = forward(req, up.url());
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, "new place");
  // The redirect was followed inside the gateway, so the caller sees no trace of the first answer.
  EXPECT_EQ(header(res, "Location"), "<absent>");
  EXPECT_EQ(header(res, "X-Where"), "new");
}

// A redirect to another backend is the answer the caller gets, but the key the gateway added
// never leaves in it, even from a backend that echoes its query into the Location.
TEST_F(ProxyToTest, ARedirectElsewhereReachesTheCallerWithoutTheKey) {
  FakeUpstream other;
  FakeUpstream up;
  const std::string elsewhere = other.url() + "/api/v1/new";
  up.respond([elsewhere](const RecordedRequest& r) {
    const auto q = r.target.find('?');
    const std::string query = q == std::string::npos ? "" : r.target.substr(q);
    // Echoes the query as received. For the keyed requests that is
    // "?api_key=k3y-for-tests&page=2", and the caller must get "?page=2" back. The caller's own
    // "mine" was already replaced on the way in.
    return FakeResponse{307, {{"Location", elsewhere + query}}, "moved", {}, {}};
  });
  for (const char* path : {"/api/v1/old", "/api/v1/video/old"}) {  // buffered, streamed
    auto req = make(http::verb::get, "GET", std::string(path) + "?page=2&api_key=mine");
    auto res = forward(req, up.url());
    EXPECT_EQ(res.status, 307u) << path;
    EXPECT_EQ(header(res, "Location"), elsewhere + "?page=2") << path;
    EXPECT_EQ(body_of(res), "moved") << path;
  }
  // Without the key, the query is the caller's own.
  auto plain = make(http::verb::get, "GET", "/api/v2/old?api_key=mine&page=2");
  auto res = forward(plain, up.url(), false);
  EXPECT_EQ(header(res, "Location"), elsewhere + "?api_key=mine&page=2");
  // The gateway did not follow the redirect itself, so the other backend saw nothing.
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(ProxyToTest, AnswersUnreachableUpstreamWith502WithoutTheKey) {
  auto req = make(http::verb::get, "GET", "/api/v1/x?api_key=caller");
  flush_log();
  testing::internal::CaptureStderr();
  auto res = forward(req, "http://127.0.0.1:" + std::to_string(test::closed_port()));
  flush_log();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 502u);
  EXPECT_EQ(header(res, "Content-Type"), TEXT_PLAIN);
  EXPECT_THAT(res.body, StartsWith("Proxy error: "));
  // Some cause must follow the prefix, and the next checks make sure that it does not quote the
  // URL with the key.
  EXPECT_GT(res.body.size(), std::string("Proxy error: ").size());
  EXPECT_THAT(res.body, Not(HasSubstr(KEY)));
  EXPECT_THAT(log, Not(HasSubstr(KEY)));
  // The logged path has no query, so neither the caller's api_key nor the gateway's appears in it.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[proxy\] <-- GET /api/v1/x ERR \d+ms: .+\n)")))
      << log;
}

TEST_F(ProxyToTest, AnswersABrokenBufferedBodyWith502) {
  RawUpstream up([](RawUpstream::Conn& c, const std::string&) {
    // Four bytes of a promised 100. A buffered answer has not gone to the client yet, so the
    // upstream's 200 can still be replaced by a 502.
    c.write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\"");
    return false;
  });
  auto req = make(http::verb::get, "GET", "/api/v1/x");
  flush_log();
  testing::internal::CaptureStderr();
  auto res = forward(req, up.url());
  flush_log();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 502u);
  EXPECT_EQ(res.body, "Error reading response");
  EXPECT_THAT(log, HasSubstr("[proxy] Error reading response body: "));
  EXPECT_THAT(log, Not(HasSubstr(KEY)));
}

TEST_F(ProxyToTest, LogsEachExchangeOnOneLineEach) {
  FakeUpstream up;
  up.respond([](const RecordedRequest& r) {
    // The answer is 12 bytes of its own plus the 12-byte request body, which explains the 24 in
    // the log. Echoing also brings the newline and the invalid byte into the response.
    return FakeResponse{
        200, {{"Content-Type", "application/json"}}, "{\"ok\":true}\n" + r.body, {}, {}};
  });
  auto unbind = make(http::verb::post, "POST", "/api/v1/identity/7/unbind?x=1");
  // Holds a newline and the byte 0xFF, which is not valid UTF-8. Both must reach the upstream
  // unchanged although the log shows them differently.
  unbind.set_body(std::string("{\"face\":1}\n\xff", 12));
  auto ranged = make(http::verb::get, "GET", "/api/v1/list", {{"Range", "bytes=\xc3\xa9"}});
  flush_log();
  testing::internal::CaptureStderr();
  auto res = forward(unbind, up.url(), false);
  auto res2 = forward(ranged, up.url());
  flush_log();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.body, std::string("{\"ok\":true}\n{\"face\":1}\n\xff", 24));
  EXPECT_TRUE(res2.streamed());  // a Range header streams, whatever its value
  body_of(res2);

  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }();
  // A newline in a body is logged as backslash and n, and an invalid byte as the replacement
  // character EF BF BD, so each entry stays on one line. A Range value beyond ASCII is logged as
  // "-", like a missing one.
  const std::vector<std::string> patterns = {
      R"(\[proxy\] --> POST /api/v1/identity/7/unbind \(glyphden\) range=-)",
      R"(\[proxy\] UNBIND body: \{"face":1\}\\n\xEF\xBF\xBD)",
      R"(\[proxy\] UNBIND response: 200 \{"ok":true\}\\n\{"face":1\}\\n\xEF\xBF\xBD)",
      R"(\[proxy\] <-- POST /api/v1/identity/7/unbind 200 24 \d+ms cl=24 ar=- cr=-)",
      R"(\[proxy\] --> GET /api/v1/list \(glyphden\) range=-)",
      R"(\[proxy\] <-- GET /api/v1/list 200 streaming \d+ms cl=\d+ ar=- cr=-)",
  };
  // Must stop on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(lines.size(), patterns.size()) << log;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i];
  }
  EXPECT_THAT(log, Not(HasSubstr(KEY)));
}

}  // namespace
}  // namespace reelkeep
