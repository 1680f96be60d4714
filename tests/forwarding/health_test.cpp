/*
 * Checks the health probe first as a plain mapping from Host header to URL, then as full round
 * trips through a running gateway. In the round trips the Host header carries the port of a local
 * service, so the request itself chooses what is probed. The answer is then compared with what
 * that service sent, or with the fixed offline text when the probe fails.
 */
#include "proxy/forwarding/health.hpp"

#include <gtest/gtest.h>

#include "forwarding/forwarding_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/test_gateway.hpp"

namespace reelkeep::test {
namespace {

using namespace std::chrono_literals;

TEST(HealthProbe, PortRulesOfTheHostHeader) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, "http://127.0.0.1:8888/health"},
      {"localhost:3002", "http://127.0.0.1:3002/health"},
      {"127.0.0.1:11438", "http://127.0.0.1:11438/status"},
      {"[::1]:8888", "http://127.0.0.1:8888/health"},
      {"8080", "http://127.0.0.1:8080/health"},
      {"host:65535", "http://127.0.0.1:65535/health"},
      {"localhost", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:80/x", std::nullopt},
      {"host:", std::nullopt},
      {"host:-1", std::nullopt},
      {"h\x01:3002", "http://127.0.0.1:8888/health"},  // unprintable: the default Host
  };
  for (const auto& [host, url] : cases) {
    std::optional<std::string_view> h;
    // A missing header stays nullopt, which is a different case from an empty string.
    if (host) h = *host;
    EXPECT_EQ(health_probe_url(h), url) << host.value_or("(none)");
  }
}

TEST(HealthProbe, RelaysTheServiceAnswerAsJson) {
  FakeUpstream service;
  service.respond([](const RecordedRequest& r) {
    // Other paths get a 404, so a probe of the wrong path would show in the status.
    if (r.target == "/health")
      return FakeResponse{200, {{"Content-Type", "text/plain"}, {"X-Other", "1"}}, "ok", {}, {}};
    return FakeResponse{404, {}, "missing", {}, {}};
  });
  TestGateway gw;
  auto ok = gw.get("/api/v1/health", {{"Host", fmt::format("localhost:{}", service.port())}});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "ok");
  EXPECT_EQ(ok.header("Content-Type"), "application/json");
  // The CORS layer alone decides: no Origin, no Access-Control-Allow-Origin.
  EXPECT_FALSE(ok.has_header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(ok.has_header("X-Other"));
  // Stops here on a wrong count, because the next line indexes the list.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].method, "GET");

  // An error status from a service that does answer is relayed and not turned into 503.
  service.respond([](const RecordedRequest&) { return FakeResponse{404, {}, "missing", {}, {}}; });
  auto missing = gw.get("/api/v1/health", {{"Host", fmt::format("localhost:{}", service.port())}});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "missing");
}

TEST(HealthProbe, AnOverlongAnswerHeaderIsAFailedProbeNotACrash) {
  RawUpstream service([](RawUpstream::Conn& c, const std::string&) {
    return c.write("HTTP/1.1 200 OK\r\nX-Long: " + std::string(64 * 1024, 'v') +
                   "\r\nContent-Length: 2\r\n\r\nok");
  });
  TestGateway gw;
  // The port is what follows the last colon of the URL.
  const std::string host = "localhost:" + service.url().substr(service.url().rfind(':') + 1);
  auto probe = gw.get("/api/v1/health", {{"Host", host}});
  EXPECT_EQ(probe.status, 503u);
  EXPECT_EQ(gw.get("/health").body, "ok");
}

TEST(HealthProbe, OfflineWhenNothingAnswersWithinThreeSeconds) {
  const std::string offline = R"({"status": "offline", "error": "Service unreachable"})";
  ASSERT_EQ(offline.size(), 53u);
  TestGateway gw;
  unsigned short closed_port;
  {
    // The fake upstream lives only in this block, so its port has no listener afterwards.
    FakeUpstream gone;
    closed_port = gone.port();
  }
  for (std::string host : {fmt::format("localhost:{}", closed_port), std::string("localhost"),
                           std::string("localhost:0")}) {
    auto r = gw.get("/api/v1/health", {{"Host", host}});
    EXPECT_EQ(r.status, 503u) << host;
    EXPECT_EQ(r.body, offline);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }

  FakeUpstream slow;
  slow.respond([](const RecordedRequest&) {
    FakeResponse r;
    r.chunks = {"o", "k"};
    // The delay is twice the three-second limit, so the body cannot be complete in time.
    r.chunk_delay = 6s;
    return r;
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = gw.get("/api/v1/health", {{"Host", fmt::format("localhost:{}", slow.port())}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 503u);
  EXPECT_GE(took, 2900ms);
  // Staying under 5 s shows that the probe did not wait for the 6 s chunk.
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace reelkeep::test
