#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <map>
#include <mutex>

#include "forwarding/forwarding_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_coro.hpp"

namespace reelkeep {
namespace {

using test::FakeResponse;
using test::FakeUpstream;
using test::Latch;
using test::RawUpstream;
using test::RecordedRequest;

// Every behaviour holds on both paths: the lean keep-alive path that plain HTTP to an address
// takes, and libcurl, which carries everything else.
class UpstreamClientTest : public test::LoopFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    options.direct = GetParam();
    LoopFixture::SetUp();
  }

  UpstreamResult<UpstreamResponse> fetch(UpstreamRequest request) {
    return run(client->fetch(std::move(request)));
  }

  UpstreamRequest request(std::string method, std::string url) {
    UpstreamRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
  }
};

TEST_P(UpstreamClientTest, SendsTheRequestAsGivenAndAddsNothingOfItsOwn) {
  FakeUpstream up;
  up.respond([](const RecordedRequest&) {
    return FakeResponse{201, {{"X-Reply", "yes"}, {"X-Reply", "twice"}}, "done", {}, {}};
  });
  auto r = request("POST", up.url() + "/submit?x=1&y=%20");
  r.headers = {{"X-One", "1"},
               {"X-Empty", ""},
               {"X-Multi", "a"},
               {"X-Multi", "b"},
               {"Content-Length", "999"},
               {"Transfer-Encoding", "chunked"},
               {"Expect", "100-continue"},
               {"X-Split", "a\r\nX-Injected: 1"},
               {"Bad Name", "x"}};
  r.body = "hello";
  auto result = fetch(std::move(r));
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.value->head.status, 201u);
  EXPECT_EQ(result.value->body, "done");
  EXPECT_EQ(result.value->head.header("x-reply"), "yes");
  EXPECT_EQ(result.value->head.headers.count("X-Reply"), 2u);

  auto seen = up.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/submit?x=1&y=%20");
  EXPECT_EQ(seen.body, "hello");
  EXPECT_EQ(seen.header("Content-Length"), "5");
  EXPECT_EQ(seen.header("X-One"), "1");
  EXPECT_TRUE(seen.has_header("X-Empty"));
  EXPECT_EQ(seen.header("X-Empty"), "");
  std::vector<std::string> multi;
  for (auto it = seen.headers.find("X-Multi");
       it != seen.headers.end() && it->name_string() == "X-Multi"; ++it) {
    multi.emplace_back(it->value());
  }
  EXPECT_EQ(multi, (std::vector<std::string>{"a", "b"}));
  for (const char* absent : {"Transfer-Encoding", "Expect", "X-Split", "X-Injected", "Bad Name",
                             "Accept", "Content-Type", "User-Agent", "Accept-Encoding"}) {
    EXPECT_FALSE(seen.has_header(absent)) << absent;
  }
}

TEST_P(UpstreamClientTest, SendsEveryMethodWithOrWithoutABody) {
  FakeUpstream up;
  up.respond([](const RecordedRequest& r) {
    return FakeResponse{200, {{"Content-Length", r.method == "HEAD" ? "1234" : "2"}}, "ok", {}, {}};
  });
  struct Case {
    const char* method;
    std::optional<std::string> body;
    const char* length;  // the Content-Length the upstream sees, "" for none
  };
  const Case cases[] = {{"GET", std::nullopt, ""},         {"DELETE", std::nullopt, ""},
                        {"OPTIONS", std::nullopt, ""},     {"PUT", std::string("put"), "3"},
                        {"PATCH", std::string(), "0"},     {"POST", std::string(), "0"},
                        {"DELETE", std::string("x"), "1"}, {"HEAD", std::nullopt, ""},
                        {"PROPFIND", std::nullopt, ""}};
  for (const auto& c : cases) {
    auto r = request(c.method, up.url() + "/m");
    r.body = c.body;
    auto result = fetch(std::move(r));
    ASSERT_TRUE(result.ok()) << c.method << ": " << result.error;
    EXPECT_EQ(result.value->body, std::string(c.method) == "HEAD" ? "" : "ok") << c.method;
    auto seen = up.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body.value_or(""));
    EXPECT_EQ(seen.header("Content-Length"), c.length) << c.method;
    EXPECT_FALSE(seen.has_header("Transfer-Encoding")) << c.method;
  }
}

// The request target as it reaches the upstream for URLs written in different ways.
TEST_P(UpstreamClientTest, SendsThePathAndQueryOfEveryUrlForm) {
  FakeUpstream up;
  up.respond([](const RecordedRequest&) { return FakeResponse{200, {}, "ok", {}, {}}; });
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"?a=1", "/?a=1"},
      // Dot segments reach the upstream as they are: the gateway decided on this path.
      {"/a/./b/../c?x=%2F&y#fragment", "/a/./b/../c?x=%2F&y"},
      {"/a/b/..", "/a/b/.."},
      {"/x/../api/v1/items", "/x/../api/v1/items"},
      {"/%2e%2e/api/v1/items", "/%2e%2e/api/v1/items"},
      {"/api/v1/x;y=1/@:!$'()*+,~", "/api/v1/x;y=1/@:!$'()*+,~"},
  };
  for (const auto& [suffix, target] : cases) {
    auto result = fetch(request("GET", up.url() + suffix));
    ASSERT_TRUE(result.ok()) << suffix << ": " << result.error;
    EXPECT_EQ(up.requests().back().target, target) << suffix;
  }
}

// A header value of 64 KiB or more fails the request (it would not fit a field list); a long
// one below that passes, and the client carries on.
TEST_P(UpstreamClientTest, RefusesAnAnswerHeaderTooLongToHold) {
  RawUpstream up([](RawUpstream::Conn& c, const std::string& head) {
    const std::size_t size = head.find("/big") != std::string::npos ? 64 * 1024 : 60 * 1024;
    return c.write("HTTP/1.1 200 OK\r\nX-Long: " + std::string(size, 'v') +
                   "\r\nContent-Length: 2\r\n\r\nok");
  });
  for (int round = 0; round < 2; ++round) {
    auto big = fetch(request("GET", up.url() + "/big"));
    EXPECT_FALSE(big.ok());
    EXPECT_EQ(big.error, "Answer header field too large");
    EXPECT_EQ(big.code, UpstreamErrc::header_too_large);
    auto opened = run(client->open(request("GET", up.url() + "/big")));
    EXPECT_FALSE(opened.ok());
    EXPECT_EQ(opened.error, "Answer header field too large");
    auto long_one = fetch(request("GET", up.url() + "/long"));
    ASSERT_TRUE(long_one.ok()) << long_one.error;
    EXPECT_EQ(long_one.value->head.header("X-Long")->size(), 60u * 1024);
    EXPECT_EQ(long_one.value->body, "ok");
  }
}

// Without a length, the body ends when the upstream closes the connection, which is then not
// reused.
TEST_P(UpstreamClientTest, ReadsABodyThatEndsWithTheConnection) {
  RawUpstream up([](RawUpstream::Conn& c, const std::string&) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end");
    return false;
  });
  for (int i = 0; i < 2; ++i) {
    auto result = fetch(request("GET", up.url() + "/"));
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.value->body, "until the end");
  }
  EXPECT_EQ(up.connections(), 2);
}

TEST_P(UpstreamClientTest, ReportsOnlyTheFinalAnswersHeaders) {
  RawUpstream up([](RawUpstream::Conn& c, const std::string&) {
    return c.write(
        "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
        "HTTP/1.1 200 OK\r\nX-Final: 1\r\nX-Folded: a\r\n  b\r\nContent-Length: 2\r\n\r\nok");
  });
  auto result = fetch(request("GET", up.url() + "/"));
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.value->head.status, 200u);
  EXPECT_FALSE(result.value->head.header("Link"));
  EXPECT_EQ(result.value->head.header("X-Final"), "1");
  EXPECT_EQ(result.value->head.header("X-Folded"), "a b");
  EXPECT_EQ(result.value->body, "ok");
}

TEST_P(UpstreamClientTest, FollowsTenRedirectsAndFailsOnTheEleventh) {
  FakeUpstream up;
  up.respond([](const RecordedRequest& r) {
    int n = std::stoi(r.target.substr(std::string("/hop/").size()));
    if (n == 0) return FakeResponse{200, {{"X-Final", "1"}}, "arrived", {}, {}};
    return FakeResponse{
        302, {{"Location", "/hop/" + std::to_string(n - 1)}, {"X-Redirect", "1"}}, "moved", {}, {}};
  });
  auto ok = fetch(request("GET", up.url() + "/hop/10"));
  ASSERT_TRUE(ok.ok()) << ok.error;
  EXPECT_EQ(ok.value->head.status, 200u);
  EXPECT_EQ(ok.value->body, "arrived");
  EXPECT_FALSE(ok.value->head.header("X-Redirect"));
  EXPECT_EQ(up.requests().size(), 11u);

  auto opened = run(client->open(request("GET", up.url() + "/hop/2")));
  ASSERT_TRUE(opened.ok()) << opened.error;
  EXPECT_EQ((*opened.value)->head().status, 200u);
  EXPECT_FALSE((*opened.value)->head().header("X-Redirect"));
  EXPECT_EQ(run(test::read_all(**opened.value)), "arrived");

  auto too_many = fetch(request("GET", up.url() + "/hop/11"));
  ASSERT_FALSE(too_many.ok());
  EXPECT_NE(too_many.error.find("redirects"), std::string::npos) << too_many.error;
  EXPECT_EQ(too_many.code, UpstreamErrc::too_many_redirects);
}

// Only a redirect to the same backend is followed: one to another service, or to a name (which
// would be looked up), is the answer itself, Location and body as the backend sent them.
TEST_P(UpstreamClientTest, FollowsRedirectsOnlyWithinTheSameBackend) {
  FakeUpstream other;
  FakeUpstream up;
  const std::string self = up.url() + "/final";
  const std::string elsewhere = other.url() + "/final";
  const std::string by_name = "http://localhost:" + std::to_string(up.port()) + "/final";
  up.respond([&](const RecordedRequest& r) {
    if (r.target == "/final") return FakeResponse{200, {}, "arrived", {}, {}};
    const std::string& where = r.target == "/to-self"    ? self
                               : r.target == "/to-other" ? elsewhere
                                                         : by_name;
    return FakeResponse{307, {{"Location", where}}, "moved", {}, {}};
  });

  auto followed = request("POST", up.url() + "/to-self");
  followed.body = "data";
  auto result = fetch(std::move(followed));
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.value->head.status, 200u);
  EXPECT_EQ(result.value->body, "arrived");
  ASSERT_EQ(up.requests().size(), 2u);
  EXPECT_EQ(up.requests().back().method, "POST");  // 307 keeps the method and the body
  EXPECT_EQ(up.requests().back().body, "data");

  for (const auto& [path, location] :
       {std::pair{"/to-other", elsewhere}, std::pair{"/to-name", by_name}}) {
    auto answer = fetch(request("GET", up.url() + path));
    ASSERT_TRUE(answer.ok()) << path << ": " << answer.error;
    EXPECT_EQ(answer.value->head.status, 307u) << path;
    EXPECT_EQ(answer.value->head.header("Location"), location) << path;
    EXPECT_EQ(answer.value->body, "moved") << path;
  }
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(up.requests().size(), 4u);
}

TEST_P(UpstreamClientTest, ErrorTextsNeverCarryTheUrl) {
  const std::string secret = "s3cret-key";
  auto refused = fetch(request("GET", "http://127.0.0.1:" + std::to_string(test::closed_port()) +
                                          "/private?api_key=" + secret));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.code, asio::error::connection_refused) << refused.code.message();
  EXPECT_FALSE(refused.error.empty());
  EXPECT_EQ(refused.error.find(secret), std::string::npos) << refused.error;
  EXPECT_EQ(refused.error.find("/private"), std::string::npos) << refused.error;

  Latch done;
  RawUpstream silent([&](RawUpstream::Conn& c, const std::string&) {
    c.wait_closed(std::chrono::seconds(30));
    done.open();
    return false;
  });
  auto slow = request("GET", silent.url() + "/private?api_key=" + secret);
  slow.total_timeout = std::chrono::milliseconds(300);
  auto timed_out = fetch(std::move(slow));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.code, asio::error::timed_out) << timed_out.code.message();
  EXPECT_NE(timed_out.error.find("timed out"), std::string::npos) << timed_out.error;
  EXPECT_EQ(timed_out.error.find(secret), std::string::npos) << timed_out.error;
  EXPECT_TRUE(done.wait()) << "the timed-out connection stayed open";
}

TEST_P(UpstreamClientTest, TotalTimeoutCutsABodyThatIsStillArriving) {
  RawUpstream up([](RawUpstream::Conn& c, const std::string&) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 100\r\n\r\nfirst");
    c.wait_closed(std::chrono::seconds(30));
    return false;
  });
  auto r = request("GET", up.url() + "/video");
  r.total_timeout = std::chrono::milliseconds(500);
  auto opened = run(client->open(std::move(r)));
  ASSERT_TRUE(opened.ok()) << opened.error;
  auto read = run(test::read_to_end(**opened.value));
  EXPECT_EQ(read.body, "first");
  EXPECT_EQ(read.ec, asio::error::timed_out) << read.ec.message();
  EXPECT_NE(read.error.find("timed out"), std::string::npos) << read.error;
  // The failure stays: a later call reports it again.
  std::string chunk;
  boost::system::error_code again;
  EXPECT_FALSE(run((*opened.value)->next(chunk, again)));
  EXPECT_EQ(again, asio::error::timed_out);
}

TEST_P(UpstreamClientTest, ReusesConnectionsUnlessIsolated) {
  RawUpstream up([](RawUpstream::Conn& c, const std::string&) {
    return c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  for (int i = 0; i < 3; ++i) {
    auto r = fetch(request("GET", up.url() + "/"));
    ASSERT_TRUE(r.ok()) << r.error;
  }
  EXPECT_EQ(up.connections(), 1);
  for (int i = 0; i < 2; ++i) {
    auto r = request("GET", up.url() + "/");
    r.isolated = true;
    ASSERT_TRUE(fetch(std::move(r)).ok());
  }
  EXPECT_EQ(up.connections(), 3);
  // The pooled connection is still there for the next ordinary request.
  ASSERT_TRUE(fetch(request("GET", up.url() + "/")).ok());
  EXPECT_EQ(up.connections(), 3);
}

// The upstream closes every connection after its answer without saying so: the next request
// finds its pooled connection dead before any answer byte and is sent again on a fresh one.
TEST_P(UpstreamClientTest, ReplacesAPooledConnectionTheUpstreamClosed) {
  RawUpstream up([](RawUpstream::Conn& c, const std::string&) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    return false;
  });
  for (const char* method : {"GET", "PUT", "GET"}) {
    auto r = request(method, up.url() + "/");
    if (std::string_view(method) == "PUT") r.body = "data";
    auto result = fetch(std::move(r));
    ASSERT_TRUE(result.ok()) << method << ": " << result.error;
    EXPECT_EQ(result.value->body, "ok");
  }
  EXPECT_EQ(up.connections(), 3);
}

// A pooled connection that dies after the request went out, before any byte of the answer:
// the upstream may have acted on it, so only an idempotent request is sent again; a POST or
// PATCH never reaches the upstream twice.
TEST_P(UpstreamClientTest, ResendsOnlyIdempotentRequestsAfterAConnectionDied) {
  std::mutex mutex;
  std::map<std::string, int> seen;
  RawUpstream up([&](RawUpstream::Conn& c, const std::string& head) {
    thread_local int on_this_connection = 0;  // one thread per connection
    const std::string method = head.substr(0, head.find(' '));
    if (head.find(" /act ") != std::string::npos) {
      std::lock_guard lock(mutex);
      ++seen[method];
    }
    // The first request of a connection is answered, the second acted on and left unanswered.
    if (++on_this_connection == 2) return false;
    return c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  // Sent again: the methods a second copy of does no more than the first; never the others, nor
  // a method the client cannot know (methods are case-sensitive).
  const std::pair<std::string, bool> cases[] = {
      {"GET", true},   {"HEAD", true},   {"OPTIONS", true}, {"PUT", true},    {"DELETE", true},
      {"POST", false}, {"PATCH", false}, {"MKCOL", false},  {"PURGE", false}, {"get", false}};
  for (const auto& [method, resent] : cases) {
    {
      std::lock_guard lock(mutex);
      seen.clear();
    }
    auto prime = fetch(request("GET", up.url() + "/prime"));  // leaves a pooled connection
    ASSERT_TRUE(prime.ok()) << prime.error;
    auto r = request(method, up.url() + "/act");
    if (method != "GET" && method != "HEAD") r.body = "data";
    auto result = fetch(std::move(r));
    std::lock_guard lock(mutex);
    if (resent) {
      EXPECT_TRUE(result.ok()) << method << ": " << result.error;
      EXPECT_EQ(seen[method], 2) << method;
    } else {
      EXPECT_EQ(seen[method], 1) << method;
      // The lean path fails it; libcurl sent it on a connection of its own in the first place.
      EXPECT_EQ(result.ok(), !GetParam()) << method << ": " << result.error;
    }
  }
}

// An idle pooled connection on which the upstream spoke out of turn (a timeout answer before
// closing) must not give that answer to the next request.
TEST_P(UpstreamClientTest, DropsAPooledConnectionTheUpstreamSpokeOn) {
  if (!GetParam()) {
    GTEST_SKIP() << "libcurl 7.88 hands the unasked answer to the next request on its pool; "
                    "only requests to backends by address, which never use it, are guarded";
  }
  RawUpstream up([](RawUpstream::Conn& c, const std::string&) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.write("HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n");
    c.wait_closed(std::chrono::seconds(30));
    return false;
  });
  for (int i = 0; i < 2; ++i) {
    auto result = fetch(request("GET", up.url() + "/"));
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.value->head.status, 200u) << "request " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  }
  EXPECT_EQ(up.connections(), 2);
}

TEST_P(UpstreamClientTest, CarriesManyConcurrentTransfersFromSeveralThreads) {
  FakeUpstream up;
  up.respond([](const RecordedRequest& r) { return FakeResponse{200, {}, r.target, {}, {}}; });
  constexpr int workers = 24, per_worker = 10;
  std::atomic<int> good{0}, finished{0};
  auto worker = [&](int w) -> asio::awaitable<void> {
    for (int i = 0; i < per_worker; ++i) {
      const std::string target = "/w" + std::to_string(w) + "/" + std::to_string(i);
      auto result = co_await client->fetch(request("GET", up.url() + target));
      if (result.ok() && result.value->body == target) ++good;
    }
  };
  // Half of the callers run on strands of their own, as the server's connections do: they must
  // be resumed on their strand, never inside the client's.
  for (int w = 0; w < workers; ++w) {
    auto ex = w % 2 ? asio::any_io_executor(asio::make_strand(ioc)) : ioc.get_executor();
    asio::co_spawn(ex, worker(w), [&](std::exception_ptr) { ++finished; });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (finished < workers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(good, workers * per_worker);
}

TEST_P(UpstreamClientTest, OpenReturnsAsSoonAsTheHeadersArrive) {
  Latch release;
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 10\r\n\r\n";
  RawUpstream up([&](RawUpstream::Conn& c, const std::string&) {
    c.write(head);
    release.wait();
    c.write("0123456789");
    return true;
  });
  // The upstream holds the body back until open() has returned.
  using Opened = UpstreamResult<std::unique_ptr<UpstreamStream>>;
  auto promise = std::make_shared<std::promise<Opened>>();
  auto future = promise->get_future();
  asio::co_spawn(ioc, client->open(request("GET", up.url() + "/video")),
                 [promise](std::exception_ptr, Opened r) { promise->set_value(std::move(r)); });
  const bool early = future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.open();
  ASSERT_TRUE(early) << "open() waited for the body";
  auto opened = future.get();
  ASSERT_TRUE(opened.ok()) << opened.error;
  auto& stream = **opened.value;
  EXPECT_EQ(stream.head().status, 200u);
  EXPECT_EQ(stream.head().header("content-length"), "10");
  EXPECT_EQ(run(test::read_all(stream)), "0123456789");
}

// The reader stops reading: the upstream must be held back (the kernel's socket buffers and the
// client's small queue fill up, then nothing more is taken), and every byte must still arrive
// once the reader catches up.
TEST_P(UpstreamClientTest, SlowReaderHoldsTheUpstreamBack) {
  constexpr std::size_t total = 128u << 20, piece = 64u << 10;
  RawUpstream up([&](RawUpstream::Conn& c, const std::string&) {
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n")) {
      return false;
    }
    std::string block(piece, '\0');
    for (std::size_t i = 0; i < piece; ++i) block[i] = static_cast<char>(i % 251);
    for (std::size_t sent = 0; sent < total; sent += piece) {
      if (!c.write(block)) return false;
    }
    return true;
  });
  auto opened = run(client->open(request("GET", up.url() + "/big")));
  ASSERT_TRUE(opened.ok()) << opened.error;
  const std::size_t held = test::settled([&] { return up.bytes_sent(); });
  EXPECT_LT(held, 64u << 20) << "the upstream was not held back";

  auto& stream = **opened.value;
  std::size_t received = 0;
  bool pattern_ok = true;
  run([&]() -> asio::awaitable<void> {
    std::string chunk;
    boost::system::error_code ec;
    while (co_await stream.next(chunk, ec)) {
      for (std::size_t i = 0; i < chunk.size(); i += 4099) {
        if (chunk[i] != static_cast<char>(((received + i) % piece) % 251)) pattern_ok = false;
      }
      received += chunk.size();
    }
  }());
  EXPECT_EQ(received, total);
  EXPECT_TRUE(pattern_ok);
}

TEST_P(UpstreamClientTest, DestroyingAStreamEndsTheTransfer) {
  // A reader waiting for more, and a transfer paused because nobody reads.
  for (bool paused : {false, true}) {
    Latch closed;
    RawUpstream up([&](RawUpstream::Conn& c, const std::string&) {
      c.write("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n\r\n");
      if (paused) {
        const std::string chunk = "10000\r\n" + std::string(0x10000, 'v') + "\r\n";
        while (c.write(chunk)) {
        }
        closed.open();
      } else {
        c.write("5\r\nfirst\r\n");
        if (c.wait_closed(std::chrono::seconds(30))) closed.open();
      }
      return false;
    });
    auto opened = run(client->open(request("GET", up.url() + "/video")));
    ASSERT_TRUE(opened.ok()) << opened.error;
    if (paused) {
      test::settled([&] { return up.bytes_sent(); });
    } else {
      std::string chunk;
      boost::system::error_code ec;
      EXPECT_TRUE(run((*opened.value)->next(chunk, ec)));
      EXPECT_EQ(chunk, "first");
    }
    opened.value->reset();
    EXPECT_TRUE(closed.wait()) << (paused ? "paused" : "waiting") << " transfer kept going";
  }
}

// A caller whose coroutine is cancelled (its client left) gets operation_aborted back as a
// value, whether it waits for the answer's head or for more of its body, and the upstream
// connection is given up.
TEST_P(UpstreamClientTest, CancellingAWaitingCallerAbortsItsTransfer) {
  for (bool in_body : {false, true}) {
    SCOPED_TRACE(in_body ? "waiting for the body" : "waiting for the head");
    std::atomic<bool> asked{false};
    Latch released;
    RawUpstream up([&](RawUpstream::Conn& c, const std::string&) {
      if (in_body) c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      asked = true;
      if (c.wait_closed(std::chrono::seconds(30))) released.open();
      return false;
    });
    // One thread, so that the caller is known to be waiting when the signal goes off.
    asio::io_context ioc1;
    auto client1 = UpstreamClient::create(ioc1.get_executor(), options);
    auto waiter = [&](std::unique_ptr<UpstreamStream>& stream) -> asio::awaitable<std::string> {
      boost::system::error_code ec;
      if (stream) {
        std::string chunk;
        if (co_await stream->next(chunk, ec)) co_return "returned a piece";
        if (stream->error() != ec.message()) co_return "no text: " + stream->error();
      } else {
        auto opened = co_await client1->open(request("GET", up.url() + "/video"));
        if (opened.ok()) co_return "opened";
        if (!opened.cancelled()) co_return "not cancelled: " + opened.error;
        ec = opened.code;
      }
      co_return ec == asio::error::operation_aborted ? "aborted" : ec.message();
    };
    auto outcome = test::run_coro(ioc1, [&]() -> asio::awaitable<std::string> {
      std::unique_ptr<UpstreamStream> stream;
      if (in_body) {
        auto opened = co_await client1->open(request("GET", up.url() + "/video"));
        if (!opened.ok()) co_return "open failed: " + opened.error;
        stream = std::move(*opened.value);
      }
      auto ex = co_await asio::this_coro::executor;
      asio::cancellation_signal signal;
      auto result = std::make_shared<std::optional<std::string>>();
      asio::co_spawn(ex, waiter(stream),
                     asio::bind_cancellation_slot(signal.slot(),
                                                  [result](std::exception_ptr e, std::string r) {
                                                    *result = e ? "threw" : std::move(r);
                                                  }));
      asio::steady_timer tick(ex);
      while (!asked) {
        tick.expires_after(std::chrono::milliseconds(5));
        co_await tick.async_wait(asio::use_awaitable);
      }
      co_await asio::post(ex, asio::use_awaitable);
      co_await asio::post(ex, asio::use_awaitable);
      signal.emit(asio::cancellation_type::terminal);
      while (!*result) co_await asio::post(ex, asio::use_awaitable);
      co_return **result;
    }());
    EXPECT_EQ(outcome, "aborted");
    client1.reset();
    ioc1.restart();
    ioc1.run();  // the client leaves nothing behind once dropped
    EXPECT_TRUE(released.wait()) << "the upstream connection stayed open";
  }
}

TEST_P(UpstreamClientTest, DroppingTheClientFailsWhatIsRunning) {
  RawUpstream up([](RawUpstream::Conn& c, const std::string&) {
    c.wait_closed(std::chrono::seconds(30));
    return false;
  });
  auto pending = std::make_shared<std::promise<UpstreamResult<UpstreamResponse>>>();
  auto future = pending->get_future();
  auto copy = client;
  asio::co_spawn(ioc, copy->fetch(request("GET", up.url() + "/")),
                 [pending](std::exception_ptr, UpstreamResult<UpstreamResponse> r) {
                   pending->set_value(std::move(r));
                 });
  // Wait until the request has reached the upstream, then drop every handle.
  test::settled([&] { return static_cast<std::size_t>(up.connections()); });
  copy.reset();
  client.reset();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto result = future.get();
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error, "Client closed");
}

// A loop as the gateway runs them: an io_context made for one thread, and that thread.
struct OneThreadLoop {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  std::thread thread{[this] { ioc.run(); }};
  ~OneThreadLoop() {
    guard.reset();
    thread.join();
  }
};

// Sends `count` GET requests at once from `loop`; how many came back "ok".
int burst(asio::io_context& loop, UpstreamClient& client, const std::string& url, int count) {
  std::atomic<int> good{0}, done{0};
  for (int i = 0; i < count; ++i) {
    UpstreamRequest r;
    r.url = url;
    asio::co_spawn(loop, client.fetch(std::move(r)),
                   [&](std::exception_ptr e, UpstreamResult<UpstreamResponse> result) {
                     if (!e && result.ok() && result.value->body == "ok") ++good;
                     ++done;
                   });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (done < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done == count ? good.load() : -1;
}

// The gateway's shape: loops of one thread each, each with a pool of its own that no other
// loop touches. A loop reuses only its own connections, closes a burst's connections beyond the
// idle cap once the grace period is over, and closes its idle connections when it ends, while
// the client lives on.
TEST(UpstreamLoops, EachLoopKeepsAPoolOfItsOwn) {
  // "/hold" answers only once `hold_for` requests have arrived, so that a burst really holds
  // that many connections at once.
  std::atomic<int> arrived{0}, hold_for{0};
  RawUpstream up([&](RawUpstream::Conn& c, const std::string& head) {
    if (head.find(" /hold ") != std::string::npos) {
      ++arrived;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (arrived < hold_for && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  std::vector<std::unique_ptr<OneThreadLoop>> loops;
  for (int i = 0; i < 3; ++i) loops.push_back(std::make_unique<OneThreadLoop>());
  UpstreamClientOptions options;
  options.max_idle_per_host = 2;
  auto client = UpstreamClient::create(loops[0]->ioc.get_executor(), options);

  for (int round = 0; round < 2; ++round) {
    for (auto& loop : loops) EXPECT_EQ(burst(loop->ioc, *client, up.url() + "/", 1), 1);
  }
  EXPECT_EQ(up.connections(), 3) << "one connection per loop, reused on its own loop";

  // Five at once on one loop: its pooled connection and four new ones.
  auto hold = [&](int count) {
    arrived = 0;
    hold_for = count;
    return burst(loops[0]->ioc, *client, up.url() + "/hold", count);
  };
  EXPECT_EQ(hold(5), 5);
  EXPECT_EQ(up.connections(), 7);
  // Past the grace period only the cap's two stay idle: the next burst needs three new ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(hold(5), 5);
  EXPECT_EQ(up.connections(), 10);

  // A loop that ends closes its pool's connections; the client carries on on the others.
  Latch released;
  RawUpstream watched([&](RawUpstream::Conn& c, const std::string&) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    if (c.wait_closed(std::chrono::seconds(10))) released.open();
    return false;
  });
  {
    OneThreadLoop passing;
    EXPECT_EQ(burst(passing.ioc, *client, watched.url() + "/", 1), 1);
  }
  EXPECT_TRUE(released.wait(std::chrono::seconds(10))) << "the ended loop's connection stayed open";
  EXPECT_EQ(burst(loops[1]->ioc, *client, up.url() + "/", 1), 1);
  EXPECT_EQ(up.connections(), 10);
  client.reset();  // closes each running loop's pool on that loop
}

INSTANTIATE_TEST_SUITE_P(Paths, UpstreamClientTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "direct" : "curl"; });

}  // namespace
}  // namespace reelkeep
