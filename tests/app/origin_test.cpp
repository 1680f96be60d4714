// Desktop mode and the Origin header: across the whole pipeline, a page from a foreign site
// never reaches a handler or a backend, and CORS headers are the gateway's own decision.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "db/database.hpp"
#include "db/temp_store.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace reelkeep::test {
namespace {

// Every backend answers with CORS headers of its own, which must never reach the client.
FakeResponse open_cors_answer(const RecordedRequest&) {
  return FakeResponse{200,
                      {{"Content-Type", "application/json"},
                       {"Access-Control-Allow-Origin", "*"},
                       {"Access-Control-Allow-Credentials", "true"},
                       {"access-control-allow-methods", "*"},
                       {"Access-Control-Expose-Headers", "X-Secret"}},
                      "{}",
                      {},
                      {}};
}

TEST(DesktopOrigin, ForeignOriginsNeverReachAHandlerOrABackend) {
  FakeUpstream core, engine;
  BackendUrls backends = unreachable_backends();
  backends.core_api = fmt::format("http://127.0.0.1:{}", core.port());
  backends.engine = fmt::format("http://127.0.0.1:{}", engine.port());
  FakeUpstream service;  // what the health probe reaches (the port the Host header names)
  for (auto* up : {&core, &engine, &service}) up->respond(open_cors_answer);

  TempDir dir;
  TestGateway gw({{"REELKEEP_DATA_DIR", (dir.path() / "data").string()},
                  {"HOME", dir.str()},
                  {"REELKEEP_DEFAULT_PASSWORD", "x"},
                  {"REELKEEP_API_KEY", "k"}},
                 backends);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(init_db().ok());
  ::testing::internal::GetCapturedStderr();
  RawDb db(dir.path() / "data" / std::string(DB_FILE_NAME));

  const std::string host = fmt::format("localhost:{}", service.port());
  using Count = std::function<std::size_t()>;
  auto requests_to = [](const FakeUpstream& up) -> Count {
    return [&up] { return up.requests().size(); };
  };
  const Count history_rows = [&db] {
    return std::stoul(db.value("SELECT COUNT(*) FROM search_history"));
  };
  struct Route {
    std::string method, target, body;
    Count reached;  // grows once the request has reached its handler's effect; null for none
  };
  const Route routes[] = {
      {"GET", "/api/v1/items?x=1", "", requests_to(core)},
      {"POST", "/api/v1/items", "{}", requests_to(core)},
      {"GET", "/api/v1/videos/7/video", "", requests_to(core)},  // a streamed answer
      {"POST", "/api/v1/videos/7", "{}", requests_to(core)},
      {"GET", "/api/v1/search-history", "", nullptr},
      {"POST", "/api/v1/search-history", R"({"id":"#","query":"q"})", history_rows},
      {"GET", "/api/v1/gde/health", "", requests_to(engine)},
      {"POST", "/api/v1/gde/completion", R"({"prompt":"p"})", requests_to(engine)},
      {"GET", "/api/v1/health", "", requests_to(service)},
      {"POST", "/api/v1/health", "", nullptr},  // 405 from the route table
  };
  struct Caller {
    std::string origin;
    bool allowed;  // on the allowed-origin list: echoed back
    bool foreign;
  };
  const Caller callers[] = {
      {"http://localhost:5173", true, false}, {"tauri://localhost", true, false},
      {"http://" + host, false, false},  // the web interface served by the gateway itself
      {"http://evil.example", false, true},   {"null", false, true},
      {"https://" + host, false, true},       {"http://" + host + ".evil.example", false, true},
  };

  int serial = 0;
  for (const auto& caller : callers) {
    for (const auto& route : routes) {
      SCOPED_TRACE(caller.origin + " " + route.method + " " + route.target);
      std::string body = route.body;  // each new history entry gets an id of its own
      if (auto hash = body.find('#'); hash != std::string::npos) {
        body.replace(hash, 1, std::to_string(++serial));
      }
      const std::size_t before = route.reached ? route.reached() : 0;
      auto r = gw.request(route.method, route.target,
                          {{"Host", host},
                           {"Origin", caller.origin},
                           {"Content-Type", "text/plain"}},  // a "simple" request: no preflight
                          std::move(body));
      const std::size_t after = route.reached ? route.reached() : 0;
      if (caller.foreign) {
        EXPECT_EQ(r.status, 403u);
        EXPECT_EQ(r.body, "Forbidden origin");
        EXPECT_EQ(after, before);
      } else {
        EXPECT_NE(r.status, 403u) << r.body;
        if (route.reached) EXPECT_GT(after, before);
      }
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), caller.allowed ? caller.origin : "");
      EXPECT_FALSE(r.has_header("Access-Control-Allow-Credentials"));
      EXPECT_FALSE(r.has_header("Access-Control-Allow-Methods"));
      EXPECT_FALSE(r.has_header("Access-Control-Expose-Headers"));
    }
    // A preflight from a foreign page is refused as well; a listed one gets the layer's answer.
    auto pre = gw.request(
        "OPTIONS", "/api/v1/items",
        {{"Host", host}, {"Origin", caller.origin}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(pre.status, caller.foreign ? 403u : 200u) << caller.origin;
    EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), caller.allowed ? caller.origin : "");
  }
  // No Origin at all (the desktop shell's plain requests, curl): served as before.
  EXPECT_EQ(gw.request("GET", "/api/v1/gde/health", {{"Host", host}}).status, 200u);
}

}  // namespace
}  // namespace reelkeep::test
