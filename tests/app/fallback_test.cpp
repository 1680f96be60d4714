#include "proxy/app/fallback.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "forwarding/forwarding_fixture.hpp"
#include "proxy/media/profile_images.hpp"
#include "proxy/runtime/config.hpp"
#include "proxy/runtime/log.hpp"
#include "proxy/upstream/client.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_coro.hpp"
#include "support/test_gateway.hpp"

namespace reelkeep {
namespace {

namespace fs = std::filesystem;
using test::FakeResponse;
using test::FakeUpstream;
using test::RecordedRequest;
using ::testing::StartsWith;
using Env = std::map<std::string, std::string>;

Request make(std::string method, std::string target,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::fields fields;
  // insert keeps fields that share a name, where set would replace the earlier one; the completion
  // test relies on this to send X-Multi twice.
  for (auto& [n, v] : headers) fields.insert(n, v);
  // Worked out before the next statement moves method away: the order in which call arguments are
  // evaluated is not fixed, so inside the call it could read an emptied string.
  const auto verb = http::string_to_verb(method);
  return Request(verb, std::move(method), std::move(target), std::move(fields));
}

// Gives "<absent>" for a missing header, so that a check can tell it from one that is present but
// empty.
std::string header(const Response& r, std::string_view name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string("<absent>") : std::string(it->value());
}

std::string url_of(unsigned short port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

TEST(IdentityId, StripsThePrefixAndEveryTrailingSuffix) {
  // The suffix is stripped repeatedly and includes its slash. "ab/profile/profile" loses it twice
  // and leaves "ab", while "profile/profile" loses it once and keeps "profile", which no longer
  // has a slash in front. An empty id is a valid result.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"/api/v1/identity/ab-cd/profile", "/profile", "ab-cd"},
      {"/api/v1/identity/ab/profile/profile", "/profile", "ab"},
      {"/api/v1/identity//profile", "/profile", ""},
      {"/api/v1/identity/a/b/profile", "/profile", "a/b"},
      {"/api/v1/identity/profile/profile", "/profile", "profile"},
      {"/api/v1/identity/x/profile-image", "/profile-image", "x"},
      {"/api/v1/identity/x/profile-image/profile-image", "/profile-image", "x"},
      {"/api/v1/identity//profile-image", "/profile-image", ""},
  };
  for (const auto& [path, suffix, id] : cases) {
    EXPECT_EQ(identity_id_from_path(path, suffix), id) << path;
  }
}

// Members are destroyed in reverse order, so ioc outlives state, whose client is built on its
// executor.
class FallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state.client = UpstreamClient::create(ioc.get_executor());
    state.backends = test::unreachable_backends();
    // mkdtemp overwrites the six X characters in place, which is why the template is a mutable
    // string and root_ is set only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "fallback-XXXXXX").string();
    // A failure here leaves SetUp at once; gtest then skips the test body but still calls
    // TearDown, with env_ null and root_ empty.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "output");
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "dist");
    std::ofstream(root_ / "dist/index.html") << "<html>spa</html>";
    // The key set here is the one the routing test expects to find after "api_key=" in requests to
    // the core backend. Held by pointer so that TearDown can end it before the directory is
    // removed.
    env_ = std::make_unique<ScopedEnv>(Env{{"REELKEEP_OUTPUT_DIR", (root_ / "output").string()},
                                           {"REELKEEP_DATA_DIR", (root_ / "data").string()},
                                           {"HOME", root_.string()},
                                           {"TAURI_DIST_DIR", (root_ / "dist").string()},
                                           {"REELKEEP_API_KEY", "fallback-key"}});
  }
  void TearDown() override {
    upstreams_.clear();
    env_.reset();
    fs::remove_all(root_);
    // Dropping the client leaves its shutdown on the loop: let it finish.
    state.client.reset();
    // An io_context that has run out of work counts as stopped, and run() would return at once
    // without restart().
    ioc.restart();
    ioc.run();
  }

  // Blocks until the answer is ready. The coroutine works on the caller's request, so req has to
  // be a named object that outlives the call.
  Response dispatch(Request& req) { return test::run_coro(ioc, fallback_handler(req, state)); }

  // Stand-ins for the four backends, each answering with its own name.
  void start_backends() {
    // Pairs each name with the address field in state that the loop fills in. The names double as
    // keys of upstreams_ and as the branch names the routing test expects.
    const std::pair<std::string, std::string*> backends[] = {{"core", &state.backends.core_api},
                                                             {"glyphden", &state.backends.glyphden},
                                                             {"vite", &state.backends.vite},
                                                             {"gde", &state.backends.engine}};
    for (const auto& [name, url] : backends) {
      auto upstream = std::make_unique<FakeUpstream>();
      *url = url_of(upstream->port());
      // The answer is produced after this function has returned, so the lambda holds its own copy
      // of the name and not a reference into the local array.
      upstream->respond([name = name](const RecordedRequest&) {
        return FakeResponse{200, {{"Content-Type", "text/plain"}}, name, {}, {}};
      });
      upstreams_[name] = std::move(upstream);
    }
  }

  // A stand-in for the engine.
  std::unique_ptr<FakeUpstream> start_engine() {
    auto engine = std::make_unique<FakeUpstream>();
    // Only the engine's address changes; the other backends stay unreachable, so a misrouted
    // request cannot pass for an engine answer. The caller has to keep the returned object alive
    // while it dispatches.
    state.backends.engine = url_of(engine->port());
    return engine;
  }

  asio::io_context ioc;
  ProxyState state;
  fs::path root_;
  std::unique_ptr<ScopedEnv> env_;
  std::map<std::string, std::unique_ptr<FakeUpstream>> upstreams_;
};

TEST_F(FallbackTest, RoutesByMethodAndPathInRuleOrder) {
  start_backends();
  // A fatal assertion inside a helper ends only that helper, so the test has to stop itself.
  if (HasFatalFailure()) return;
  // With both flags on, the rows for "/" and "/api" also show that Vite wins over the static
  // files.
  state.proxy_to_vite = true;
  state.serve_static = true;

  struct Case {
    std::string method;
    std::string path;
    std::string branch;    // profile, upload, local, gde, glyphden, core or vite
    std::string upstream;  // what the backend saw: method and target ("" for local branches)
  };
  // Many rows sit on the edge of a rule. "/api/v1/identity/profile" has no id segment and goes to
  // core, yet an empty id between two slashes still matches. "/api/v1/search-historyx" is local
  // because a bare prefix is enough there, while "/api/v2" without a final slash goes to core and
  // not to glyphden. Matching is case-sensitive. Only core targets gain the key, and the engine
  // sees its own short paths.
  const Case cases[] = {
      {"GET", "/api/v1/identity/ab-cd/profile", "profile", ""},
      {"GET", "/api/v1/identity/ab/profile/profile", "profile", ""},
      {"GET", "/api/v1/identity//profile", "profile", ""},
      {"GET", "/api/v1/identity/profile", "core", "GET /api/v1/identity/profile?api_key="},
      {"HEAD", "/api/v1/identity/x/profile", "core", "HEAD /api/v1/identity/x/profile?api_key="},
      {"POST", "/api/v1/identity/x/profile", "core", "POST /api/v1/identity/x/profile?api_key="},
      {"GET", "/api/v1/identity/x/profile-image", "core",
       "GET /api/v1/identity/x/profile-image?api_key="},
      {"POST", "/api/v1/identity/x/profile-image", "upload",
       "POST /api/v1/identity/x/profile-image?api_key="},
      {"POST", "/api/v1/identity//profile-image", "upload",
       "POST /api/v1/identity//profile-image?api_key="},
      {"POST", "/api/v1/identity/profile-image", "core",
       "POST /api/v1/identity/profile-image?api_key="},
      {"PUT", "/api/v1/search-history/abc", "local", ""},
      {"GET", "/api/v1/search-historyx", "local", ""},
      {"DELETE", "/api/v1/bookmarks/1", "local", ""},
      {"GET", "/api/v1/video-marks", "local", ""},
      {"GET", "/api/v1/video-mark/abc", "local", ""},
      {"GET", "/api/v1/video-mark", "core", "GET /api/v1/video-mark?api_key="},
      {"GET", "/api/v1/Bookmarks", "core", "GET /api/v1/Bookmarks?api_key="},
      {"POST", "/api/v1/gde/completion", "gde", "POST /completion"},
      {"GET", "/api/v1/gde/completion", "core", "GET /api/v1/gde/completion?api_key="},
      {"POST", "/api/v1/gde/health", "gde", "GET /health"},
      {"PROPFIND", "/api/v1/gde/health", "gde", "GET /health"},
      {"GET", "/api/v1/gde/health/", "core", "GET /api/v1/gde/health/?api_key="},
      {"GET", "/api/v2", "core", "GET /api/v2?api_key="},
      {"GET", "/api/v2/x", "glyphden", "GET /api/v2/x"},
      {"GET", "/api/v1/x", "core", "GET /api/v1/x?api_key="},
      {"GET", "/api", "vite", "GET /api"},
      {"GET", "/API/v1/x", "vite", "GET /API/v1/x"},
      {"GET", "/", "vite", "GET /"},
      {"POST", "/", "vite", "POST /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::map<std::string, std::size_t> before;
    for (auto& [name, up] : upstreams_) before[name] = up->requests().size();

    auto req = make(c.method, c.path);
    // Pushes out lines of earlier rows before capture starts; the second flush, after dispatch,
    // gets this row's lines in before the capture is read.
    flush_log();
    ::testing::internal::CaptureStderr();
    auto res = dispatch(req);
    flush_log();
    const std::string log = ::testing::internal::GetCapturedStderr();

    std::string branch, seen;
    for (auto& [name, up] : upstreams_) {
      auto requests = up->requests();
      if (requests.size() == before[name]) continue;
      EXPECT_TRUE(branch.empty()) << "reached " << branch << " and " << name;
      branch = name;
      seen = requests.back().method + " " + requests.back().target;
    }
    // An upload and a plain relay reach core with the same kind of target, so the log line is what
    // tells them apart. Rewording that message breaks this check.
    if (branch == "core" && log.find("PROFILE cache invalidated") != std::string::npos) {
      branch = "upload";
    } else if (branch.empty()) {
      // No backend was reached. The profile branch is known by its text for a missing image, as
      // the data directory starts empty; any other answer counts as local.
      branch = res.body == "Profile image not found" ? "profile" : "local";
    }
    EXPECT_EQ(branch, c.branch);
    // An expected "GET /api/v1/x?api_key=" is completed to "GET /api/v1/x?api_key=fallback-key";
    // other targets are compared unchanged.
    EXPECT_EQ(seen, c.upstream.ends_with("api_key=") ? c.upstream + "fallback-key" : c.upstream);
  }
}

TEST_F(FallbackTest, NonApiPathsFollowTheTwoFlags) {
  // Only the web interface files and 404 here: no backend is reached.
  struct Case {
    bool vite, serve_static;
    std::string method, path;
    unsigned status;
    std::string body;
  };
  // The static branch ignores the method, so POST gets the page too, and "/library/item/42" names
  // no file and falls back to index.html. With both flags off even "/index.html" is 404, although
  // the file exists in dist.
  const Case cases[] = {
      {false, true, "GET", "/", 200, "<html>spa</html>"},
      {false, true, "POST", "/", 200, "<html>spa</html>"},
      {false, true, "GET", "/api", 200, "<html>spa</html>"},
      {false, true, "GET", "/library/item/42?x=1", 200, "<html>spa</html>"},
      {false, true, "GET", "/../../../../../../../../../etc/passwd", 403,
       "Path traversal detected"},
      {false, false, "GET", "/", 404, "Not found"},
      {false, false, "GET", "/API/v1/x", 404, "Not found"},
      {false, false, "DELETE", "/index.html", 404, "Not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    state.proxy_to_vite = c.vite;
    state.serve_static = c.serve_static;
    auto req = make(c.method, c.path);
    auto res = dispatch(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST_F(FallbackTest, CompletionRelayPassesHeadersAndBodyAndBuffersTheAnswer) {
  auto gde = start_engine();
  gde->respond([](const RecordedRequest&) {
    return FakeResponse{503,
                        {{"Content-Type", "application/json"}, {"X-Engine", "llama"}},
                        "{\"busy\":true}",
                        {},
                        {}};
  });
  // Each header tests one rule. Content-Type is replaced by application/json, and Content-Length
  // is wrong on purpose: the body has 15 bytes, not 17, and 15 must be sent. X-Hop is dropped
  // because Connection names it, X-Bad because its value ends in an incomplete UTF-8 sequence. The
  // query string is not passed on either.
  auto req = make("POST", "/api/v1/gde/completion?stream=false",
                  {{"Host", "gateway.local"},
                   {"Content-Type", "text/plain"},
                   {"Content-Length", "17"},
                   {"X-Multi", "one"},
                   {"Authorization", "Bearer t"},
                   {"X-Multi", "two"},
                   {"Connection", "keep-alive, X-Hop"},
                   {"X-Hop", "1"},
                   {"X-Bad", "caf\xc3"}});
  req.set_body("{\"prompt\":\"hi\"}");
  auto res = dispatch(req);

  EXPECT_EQ(res.status, 503u);  // the engine's own error status is relayed as it is
  EXPECT_EQ(res.body, "{\"busy\":true}");
  EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), "<absent>");  // the CORS layer decides
  EXPECT_EQ(header(res, "Content-Type"), "application/json");
  EXPECT_EQ(header(res, "X-Engine"), "<absent>");
  EXPECT_FALSE(res.streamed());

  auto seen = gde->requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& up = seen[0];
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.target, "/completion");
  EXPECT_EQ(up.body, "{\"prompt\":\"hi\"}");
  EXPECT_EQ(up.header("Content-Type"), "application/json");
  EXPECT_EQ(up.header("Host"), "127.0.0.1:" + std::to_string(gde->port()));
  EXPECT_EQ(up.header("Content-Length"), "15");
  EXPECT_EQ(up.header("Authorization"), "Bearer t");
  std::vector<std::string> multi;
  for (const auto& f : up.headers) {
    // This comparison is case-sensitive, so both spellings are accepted; the two values must
    // arrive separately and in their original order.
    if (f.name_string() == "X-Multi" || f.name_string() == "x-multi") {
      multi.emplace_back(f.value());
    }
  }
  EXPECT_EQ(multi, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(up.has_header("X-Hop"));
  EXPECT_FALSE(up.has_header("X-Bad"));

  // Over 50 MiB: relayed with an empty body.
  auto big = make("POST", "/api/v1/gde/completion");
  // One byte over is the smallest body that crosses the limit.
  big.set_body(std::string(BODY_LIMIT + 1, 'x'));
  gde->respond([](const RecordedRequest&) { return FakeResponse{200, {}, "ok", {}, {}}; });
  auto ok = dispatch(big);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "ok");
  // The engine sent no Content-Type this time, and the relay must not make one up.
  EXPECT_EQ(header(ok, "Content-Type"), "<absent>");
  seen = gde->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
}

TEST_F(FallbackTest, HealthRelaySendsAPlainGet) {
  auto gde = start_engine();
  gde->respond([](const RecordedRequest&) {
    return FakeResponse{200, {{"Content-Type", "application/json"}}, "{\"status\":\"ok\"}", {}, {}};
  });
  // Method, query, header and body all differ from a plain health check, and none of them may show
  // up in what the engine receives.
  auto req = make("DELETE", "/api/v1/gde/health?verbose=1", {{"X-Custom", "1"}});
  req.set_body("ignored");
  auto res = dispatch(req);
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, "{\"status\":\"ok\"}");
  EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), "<absent>");  // the CORS layer decides
  auto seen = gde->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/health");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].has_header("X-Custom"));
}

TEST_F(FallbackTest, EngineStoppedAnswers502) {
  // Nothing listens on this port, so the connection itself fails. That gives the gateway's own
  // 502, unlike an error status sent by a running engine, which is relayed.
  state.backends.engine = url_of(test::closed_port());
  auto completion = make("POST", "/api/v1/gde/completion");
  completion.set_body("{}");
  auto res = dispatch(completion);
  EXPECT_EQ(res.status, 502u);
  // Only the start is compared, since the rest is the error detail of the failed connection.
  EXPECT_THAT(res.body, StartsWith("GDE completion error: "));
  EXPECT_EQ(header(res, "Content-Type"), TEXT_PLAIN);

  auto health = make("GET", "/api/v1/gde/health");
  res = dispatch(health);
  EXPECT_EQ(res.status, 502u);
  EXPECT_THAT(res.body, StartsWith("GDE unreachable: "));
}

}  // namespace
}  // namespace reelkeep
