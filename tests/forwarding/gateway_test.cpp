// Forwarding seen from a client of the whole gateway: framing on keep-alive connections.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "forwarding/forwarding_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client.hpp"
#include "support/test_gateway.hpp"

namespace reelkeep::test {
namespace {

using namespace std::chrono_literals;

// A stand-in for the core API, answered by a raw script, and the gateway's backends with it.
std::unique_ptr<RawUpstream> core_api(RawUpstream::Script script) {
  return std::make_unique<RawUpstream>(std::move(script));
}

BackendUrls core_at(const RawUpstream& up) {
  BackendUrls b = unreachable_backends();
  b.core_api = up.url();
  return b;
}

std::vector<std::string> split_answers(const std::string& reply) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < reply.size()) {
    auto next = reply.find("HTTP/1.1 ", pos + 1);
    out.push_back(reply.substr(pos, next == std::string::npos ? next : next - pos));
    pos = next == std::string::npos ? reply.size() : next;
  }
  return out;
}

TEST(GatewayForwarding, AnswersWithoutBodyKeepTheConnectionInStep) {
  // Streamed paths (video, ranges) answered without a body and without a length, then a plain
  // answer: each must arrive framed as itself on the one keep-alive connection.
  auto up = core_api([](RawUpstream::Conn& c, const std::string& head) {
    if (head.starts_with("DELETE ")) return c.write("HTTP/1.1 204 No Content\r\n\r\n");
    if (head.starts_with("HEAD ")) {
      return c.write(
          "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n\r\n");
    }
    if (head.find("\r\nRange:") != std::string::npos) {
      return c.write("HTTP/1.1 304 Not Modified\r\nETag: \"v7\"\r\n\r\n");
    }
    if (head.find("/api/v1/videos/7/status") != std::string::npos) {
      return c.write("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n");
    }
    return c.write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nintact");
  });
  TestGateway gw({{"REELKEEP_API_KEY", "k"}}, core_at(*up));
  const std::string h = " HTTP/1.1\r\nHost: localhost\r\n";
  auto reply =
      raw_exchange(gw.port(), "DELETE /api/v1/videos/7" + h + "\r\n" + "GET /api/v1/videos/7" + h +
                                  "Range: bytes=0-9\r\n\r\n" + "HEAD /api/v1/video/7.mp4" + h +
                                  "\r\n" + "PUT /api/v1/videos/7/status" + h + "\r\n" +
                                  "GET /api/v1/videos/7" + h + "Connection: close\r\n\r\n");
  auto answers = split_answers(reply);
  ASSERT_EQ(answers.size(), 5u) << reply;
  const char* starts[] = {"HTTP/1.1 204", "HTTP/1.1 304", "HTTP/1.1 200", "HTTP/1.1 204",
                          "HTTP/1.1 200"};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_TRUE(answers[i].starts_with(starts[i])) << answers[i];
    EXPECT_EQ(answers[i].find("Transfer-Encoding"), std::string::npos) << answers[i];
    if (i < 4) EXPECT_TRUE(answers[i].ends_with("\r\n\r\n")) << answers[i];  // the head alone
  }
  EXPECT_EQ(answers[2].find("Content-Length"), std::string::npos) << answers[2];
  EXPECT_TRUE(answers[4].ends_with("\r\n\r\nintact")) << answers[4];
}

TEST(GatewayForwarding, AnOverlongAnswerHeaderIs502AndTheGatewayCarriesOn) {
  auto up = core_api([](RawUpstream::Conn& c, const std::string& head) {
    if (head.find("/big") == std::string::npos) {
      return c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    return c.write("HTTP/1.1 200 OK\r\nX-Long: " + std::string(64 * 1024, 'v') +
                   "\r\nContent-Length: 2\r\n\r\nok");
  });
  TestGateway gw({{"REELKEEP_API_KEY", "k"}}, core_at(*up));
  for (const char* path : {"/api/v1/big", "/api/v1/video/big"}) {
    auto r = gw.get(path);
    EXPECT_EQ(r.status, 502u) << path;
    EXPECT_EQ(r.body, "Proxy error: Answer header field too large") << path;
  }
  EXPECT_EQ(gw.get("/api/v1/small").body, "ok");
}

TEST(GatewayForwarding, AClientThatLeavesCancelsItsUpstreamRequest) {
  // Each backend takes the request, answers nothing (or only the start of a stream), and
  // reports whether the gateway gave up the upstream connection once the client left.
  struct Case {
    const char* request;
    bool engine;          // the engine relay rather than the core API
    std::string partial;  // what the backend sends before it stalls
  } cases[] = {
      // Buffered: the answer would be read whole before the client sees anything.
      {"GET /api/v1/items HTTP/1.1\r\nHost: localhost\r\n\r\n", false, ""},
      {"GET /api/v1/items HTTP/1.1\r\nHost: localhost\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"},
      // Streamed.
      {"GET /api/v1/video/1 HTTP/1.1\r\nHost: localhost\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nfirst\r\n"},
      // The engine relay (a connection of its own), with a body.
      {"POST /api/v1/gde/completion HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}",
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::promise<bool> released;
    auto result = released.get_future();
    RawUpstream up([&](RawUpstream::Conn& conn, const std::string&) {
      conn.write(c.partial);
      released.set_value(conn.wait_closed(5s));
      return false;
    });
    BackendUrls backends = unreachable_backends();
    (c.engine ? backends.engine : backends.core_api) = up.url();
    TestGateway gw({{"REELKEEP_API_KEY", "k"}}, backends);
    // raw_exchange leaves (closes its connection) after a short wait for an answer.
    auto start = std::chrono::steady_clock::now();
    raw_exchange(gw.port(), c.request, 300ms);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

// A backend that sends more after its answer (an answer given twice, a length counted short)
// leaves bytes on its connection that belong to no request: the next request, however soon it
// comes, gets its own answer, never those bytes.
TEST(GatewayForwarding, BytesABackendSendsAfterItsAnswerNeverAnswerTheNextRequest) {
  auto up = core_api([](RawUpstream::Conn& c, const std::string& head) {
    const auto from = head.find(' ') + 1;
    const std::string path = head.substr(from, head.find_first_of("? ", from) - from);
    if (!c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                             "Content-Length: {}\r\n\r\n{}",
                             path.size(), path))) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
    return c.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nlate");
  });
  TestGateway gw({{"REELKEEP_API_KEY", "k"}}, core_at(*up));
  for (const char* path : {"/api/v1/first", "/api/v1/video/second", "/api/v1/third"}) {
    auto r = gw.get(path);
    EXPECT_EQ(r.status, 200u) << path;
    EXPECT_EQ(r.body, path);
    std::this_thread::sleep_for(200ms);  // the late bytes are there; the next request follows
  }
}

TEST(GatewayForwarding, EveryMethodReachesTheBackendAsWrittenButConnectAndTrace) {
  FakeUpstream up;
  BackendUrls backends = unreachable_backends();
  backends.core_api = up.url();
  TestGateway gw({{"REELKEEP_API_KEY", "k"}}, backends);
  for (const char* method : {"QUERY", "PROPFIND", "PURGE", "get", "MKCOL"}) {
    const std::string body = std::string("body of ") + method;
    auto r = gw.request(method, "/api/v1/items?page=2", {}, body);
    EXPECT_EQ(r.status, 200u) << method;
    const auto seen = up.requests().back();
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.target, "/api/v1/items?api_key=k&page=2") << method;
    EXPECT_EQ(seen.body, body) << method;
  }
  const auto forwarded = up.requests().size();

  // The gateway is no tunnel: CONNECT is refused whatever its target. TRACE would have the
  // backend echo the request with the gateway's key in it.
  const std::string authority = "127.0.0.1:" + std::to_string(up.port());
  const std::pair<std::string, std::string> refused[] = {
      {"CONNECT", authority}, {"CONNECT", "/api/v1/items"}, {"TRACE", "/api/v1/items"}};
  for (const auto& [method, target] : refused) {
    const auto reply =
        raw_exchange(gw.port(), method + " " + target + " HTTP/1.1\r\nHost: " + authority +
                                    "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 405 ")) << method << " " << target << ": " << reply;
  }
  EXPECT_EQ(up.requests().size(), forwarded);
}

// Only a path ("/...") names something the gateway routes; "*" only with OPTIONS, which the
// gateway answers itself. Nothing else reaches a handler or a backend.
TEST(GatewayForwarding, RequestTargetsOtherThanAPathAreRefusedBeforeRouting) {
  FakeUpstream core, vite;
  BackendUrls backends = unreachable_backends();
  backends.core_api = core.url();
  backends.vite = vite.url();
  TestGateway gw({{"REELKEEP_API_KEY", "k"}, {"PROXY_TO_VITE", "1"}}, backends);
  const std::string core_authority = "127.0.0.1:" + std::to_string(core.port());
  const std::string refused[] = {
      "GET !",
      "GET @" + core_authority + "/api/v1/items",
      "GET :" + std::to_string(core.port()) + "/api/v1/items",
      "GET " + core.url() + "/api/v1/items",
      "GET *",
      "POST *",
      "GET api/v1/items",
  };
  for (const auto& line : refused) {
    const auto reply =
        raw_exchange(gw.port(), line + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << line << ": " << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nBad request")) << line << ": " << reply;
  }
  auto options =
      raw_exchange(gw.port(), "OPTIONS * HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(options.starts_with("HTTP/1.1 200 ")) << options;
  EXPECT_TRUE(core.requests().empty());
  EXPECT_TRUE(vite.requests().empty());

  // A path still goes where it always went.
  EXPECT_EQ(gw.get("/@" + core_authority + "/x").status, 200u);
  ASSERT_EQ(vite.requests().size(), 1u);
  EXPECT_EQ(vite.requests().back().target, "/@" + core_authority + "/x");
  EXPECT_TRUE(core.requests().empty());
}

}  // namespace
}  // namespace reelkeep::test
