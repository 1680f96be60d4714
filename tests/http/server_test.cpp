#include "proxy/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "proxy/runtime/log.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client.hpp"
#include "support/plain_socket.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace reelkeep::test {
namespace {

using namespace std::chrono_literals;

TEST(Router, MethodsAllowAndFallback) {
  TestGateway gw;
  auto health = gw.get("/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(health.header("Content-Type"), "text/plain; charset=utf-8");

  auto head = gw.request("HEAD", "/health");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("Content-Length"), "2");
  EXPECT_TRUE(head.body.empty());

  auto post = gw.request("POST", "/health");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.header("Allow"), "GET,HEAD");
  EXPECT_TRUE(post.body.empty());

  auto put = gw.request("PUT", "/api/v1/admin/config");
  EXPECT_EQ(put.status, 405u);
  EXPECT_EQ(put.header("Allow"), "GET,HEAD,POST");

  // Not in the table: the fallback answers, whatever the method.
  for (auto method : {"GET", "DELETE", "PROPFIND"}) {
    auto r = gw.request(method, "/health/");
    EXPECT_EQ(r.status, 404u) << method;
    EXPECT_EQ(r.body, "Not found") << method;
  }
}

TEST(BodyLimit, DeclaredLengthOverTheLimitIsRefusedBeforeAnyHandler) {
  TestGateway gw;
  // Only the head is sent: the answer must not wait for 50 MiB that never come.
  auto reply = raw_exchange(gw.port(),
                            "POST /api/v1/admin/config HTTP/1.1\r\nHost: localhost\r\n"
                            "Content-Type: application/json\r\nContent-Length: 52428801\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
  EXPECT_NE(reply.find("length limit exceeded"), std::string::npos);
  auto at_limit = raw_exchange(gw.port(),
                               "POST /health HTTP/1.1\r\nHost: localhost\r\n"
                               "Content-Length: 52428800\r\n\r\n",
                               500ms);
  EXPECT_TRUE(at_limit.starts_with("HTTP/1.1 405")) << at_limit;
}

struct CorsCase {
  std::map<std::string, std::string> env;
  std::string origin;
  std::string expected;  // Access-Control-Allow-Origin, "" for none
  unsigned status = 200;
};

TEST(Cors, OriginsInBothModesAndPreflights) {
  const std::map<std::string, std::string> web{{"REELKEEP_WEB_SERVER", ""}};
  auto with = [](std::map<std::string, std::string> env, std::string origins) {
    env["PROXY_ALLOWED_ORIGINS"] = std::move(origins);
    return env;
  };
  const CorsCase cases[] = {
      {web, "http://evil.example", "*"},
      {with(web, "tauri://localhost, http://localhost:5173"), "http://localhost:5173",
       "http://localhost:5173"},
      {with(web, "tauri://localhost, http://localhost:5173"), "http://evil.example", ""},
      {with(web, ""), "http://evil.example", ""},
      // Desktop mode applies the list too: its defaults, or the configured one; an origin off
      // the list is refused outright (origin_test.cpp covers every path).
      {{}, "http://localhost:5173", "http://localhost:5173"},
      {{}, "tauri://localhost", "tauri://localhost"},
      {{}, "http://evil.example", "", 403},
      {with({}, "http://app.local"), "http://app.local", "http://app.local"},
      {with({}, "http://app.local"), "http://localhost:5173", "", 403},
  };
  for (const auto& c : cases) {
    TestGateway gw(c.env);
    auto r = gw.get("/health", {{"Origin", c.origin}});
    EXPECT_EQ(r.status, c.status) << c.origin;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.expected) << c.origin;

    // A preflight is answered by the CORS layer and never reaches a handler (GET of the
    // config would be a 404 here).
    auto pre = gw.request("OPTIONS", "/api/v1/admin/config",
                          {{"Origin", c.origin}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(pre.status, c.status) << c.origin;
    EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), c.expected) << c.origin;
    EXPECT_FALSE(pre.has_header("Access-Control-Allow-Credentials"));
    if (c.status != 200) continue;
    EXPECT_TRUE(pre.body.empty());
    EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "*");
  }
}

TEST(HostCheck, DesktopOnLoopbackRefusesForeignHostNames) {
  struct Case {
    std::string host;
    unsigned status;
  } cases[] = {
      {"localhost", 200},
      {"localhost:8888", 200},
      {"127.0.0.1:8888", 200},
      {"127.9.8.7", 200},
      {"[::1]:8888", 200},
      {"[::1]", 200},
      {"", 200},  // no Host header at all
      {"evil.example", 403},
      {"evil.example:8888", 403},
      {"10.0.0.1:8888", 403},
      {"localhost.evil.example", 403},
      {"[::2]:8888", 403},
  };
  TestGateway desktop;
  for (const auto& c : cases) {
    auto r = desktop.get("/health", {{"Host", c.host}});
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Forbidden host");
    }
  }
  // Web-server mode, or a non-loopback bind address, skips the check.
  TestGateway web(std::map<std::string, std::string>{{"REELKEEP_WEB_SERVER", ""}});
  EXPECT_EQ(web.get("/health", {{"Host", "evil.example"}}).status, 200u);
  TestGateway wildcard(std::map<std::string, std::string>{{"PROXY_BIND_ADDR", "0.0.0.0:0"}});
  EXPECT_EQ(wildcard.get("/health", {{"Host", "evil.example"}}).status, 200u);
}

TEST(StartupConfig, DefaultsAndFlags) {
  {
    ScopedEnv env({});
    auto c = read_startup_config();
    EXPECT_EQ(c.bind_address, "127.0.0.1:8888");
    EXPECT_FALSE(c.state.serve_static);
    EXPECT_FALSE(c.state.web_server);
    EXPECT_FALSE(c.state.proxy_to_vite);
    EXPECT_EQ(c.state.allowed_origins,
              (std::vector<std::string>{"http://localhost:5173", "tauri://localhost"}));
    EXPECT_TRUE(c.loopback_host_check);
  }
  {
    ScopedEnv env({{"REELKEEP_WEB_SERVER", ""}, {"PROXY_TO_VITE", "0"}});
    auto c = read_startup_config();
    EXPECT_EQ(c.bind_address, "0.0.0.0:8888");
    EXPECT_TRUE(c.state.serve_static);
    EXPECT_TRUE(c.state.web_server);
    EXPECT_TRUE(c.state.proxy_to_vite);
    EXPECT_TRUE(c.state.allowed_origins.empty());
    EXPECT_FALSE(c.loopback_host_check);
  }
  {
    ScopedEnv env({{"SERVE_STATIC", ""}, {"PROXY_ALLOWED_ORIGINS", " a ,, b"}});
    auto c = read_startup_config();
    EXPECT_TRUE(c.state.serve_static);
    EXPECT_FALSE(c.state.web_server);
    EXPECT_EQ(c.state.allowed_origins, (std::vector<std::string>{"a", "", "b"}));
  }
}

TEST(StartupConfig, BindAddresses) {
  struct Case {
    std::string text;
    std::string host;  // "" when refused
    unsigned port = 0;
  } cases[] = {
      {"127.0.0.1:8888", "127.0.0.1", 8888},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"localhost:65535", "localhost", 65535},
      {"[::1]:8080", "[::1]", 8080},
      {"[::]:80", "[::]", 80},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:99999", ""},
      {"127.0.0.1:4294967297", ""},  // would wrap to 1 in 32 bits
      {"127.0.0.1:-1", ""},
      {"127.0.0.1:+80", ""},
      {"127.0.0.1:80a", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1", ""},
      {"", ""},
      {":8888", ""},
      {"::1:8888", ""},  // IPv6 without brackets
      {"[]:8888", ""},
      {"[::1]8888", ""},
      {"[127.0.0.1]:80", ""},
      {"a b:80", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bind_address(c.text);
    if (c.host.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
      EXPECT_FALSE(std::get<std::string>(parsed).empty());
    } else {
      ASSERT_TRUE(std::holds_alternative<BindAddress>(parsed)) << c.text;
      EXPECT_EQ(std::get<BindAddress>(parsed).host, c.host);
      EXPECT_EQ(std::get<BindAddress>(parsed).port, c.port);
    }
  }
}

// Framing and size rules of request heads, checked on raw connections.
TEST(Framing, MalformedHeadsAreRefusedAndTheConnectionClosed) {
  TestGateway gw;
  const std::string many_fields = [] {
    std::string s = "GET /health HTTP/1.1\r\nHost: localhost\r\n";
    for (int i = 0; i < 100; ++i) s += fmt::format("X-F{}: v\r\n", i);
    return s + "\r\n";
  }();
  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       "HTTP/1.1 400"},
      {"POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 400"},
      {"POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nContent-Length: "
       "3\r\n\r\nabc",
       "HTTP/1.1 400"},
      {"POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: +3\r\n\r\nabc", "HTTP/1.1 400"},
      {"GET /health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(70 * 1024, 'x') +
           "\r\n\r\n",
       "HTTP/1.1 431"},
      {many_fields, "HTTP/1.1 431"},
      {"POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(17 * 1024, 'e') + "\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 "},  // answered (405 or 400) and closed; must not hang
  };
  for (const auto& c : cases) {
    auto reply =
        raw_exchange(gw.port(), c.request + "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply.substr(0, 80);
    // The connection closed after the refusal: the pipelined request got no answer.
    EXPECT_EQ(reply.find("HTTP/1.1", 5), std::string::npos) << reply;
  }
  // Within the limits: 100 fields in all still pass.
  std::string ok = "GET /health HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; i < 98; ++i) ok += fmt::format("X-F{}: v\r\n", i);
  EXPECT_TRUE(
      raw_exchange(gw.port(), ok + "Connection: close\r\n\r\n").starts_with("HTTP/1.1 200"));
  // HTTP/1.0 with Transfer-Encoding: answered, then closed.
  auto old = raw_exchange(gw.port(),
                          "POST /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
                          "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(old.starts_with("HTTP/1.0 405")) << old;
  EXPECT_EQ(old.find("HTTP/1.", 5), std::string::npos);
}

TEST(KeepAlive, PipelinedRequestsOnOneConnection) {
  TestGateway gw;
  auto reply =
      raw_exchange(gw.port(),
                   "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"
                   "POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello"
                   "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.find("HTTP/1.1 200"), 0u);
  auto second = reply.find("HTTP/1.1 405");
  ASSERT_NE(second, std::string::npos) << reply;
  EXPECT_NE(reply.find("HTTP/1.1 200", second), std::string::npos) << reply;
}

// A server with short limits and a pipeline of the test's own.
struct MiniServer {
  boost::asio::io_context ioc;
  Server server;
  std::thread thread;
  explicit MiniServer(Next pipeline, ServerLimits limits)
      : server(ioc, std::move(pipeline), limits) {
    EXPECT_FALSE(server.bind("127.0.0.1:0"));
    server.start();
    thread = std::thread([this] { ioc.run(); });
  }
  ~MiniServer() {
    ioc.stop();
    thread.join();
  }
  unsigned short port() { return server.local_endpoint().port(); }
};

TEST(SlowClients, StalledHeadsAndBodiesAreCutButSlowReadersAreNot) {
  ServerLimits limits;
  limits.header_timeout = 300ms;
  limits.body_stall_timeout = 300ms;
  limits.idle_timeout = 300ms;
  MiniServer mini(
      [](Request& req) -> asio::awaitable<Response> {
        auto body = co_await req.read_body(1024);
        co_return text_response(200, body.ok() ? "read " + body.data : "failed");
      },
      limits);
  const auto start = std::chrono::steady_clock::now();
  // A head that never completes; a body that stops; an idle connection.
  EXPECT_EQ(raw_exchange(mini.port(), "GET / HTTP/1.1\r\nHost: localhost\r\n", 5s), "");
  EXPECT_EQ(raw_exchange(mini.port(),
                         "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc", 5s),
            "");
  EXPECT_EQ(raw_exchange(mini.port(), "", 5s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // A complete exchange still works.
  EXPECT_EQ(http_request(mini.port(), "POST", "/", {}, "xyz").body, "read xyz");
}

TEST(LastResort, AnExceptionFromAHandlerIsAnswered500AndLoggedOnce) {
  MiniServer mini(
      [](Request& req) -> asio::awaitable<Response> {
        if (req.path() == "/throw") throw std::runtime_error("store\nbroke");
        if (req.path() == "/int") throw 7;
        co_return text_response(200, "fine");
      },
      ServerLimits{});
  flush_log();
  testing::internal::CaptureStderr();
  // One keep-alive connection: the failed requests are answered and the next one still is.
  auto reply = raw_exchange(mini.port(),
                            "POST /throw?x=1 HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
                            "2\r\n\r\nhi"
                            "GET /int HTTP/1.1\r\nHost: localhost\r\n\r\n"
                            "GET /ok HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  flush_log();
  const std::string log = testing::internal::GetCapturedStderr();
  const auto first = reply.find("HTTP/1.1 500 Internal Server Error\r\n");
  ASSERT_EQ(first, 0u) << reply;
  const auto second = reply.find("HTTP/1.1 500 Internal Server Error\r\n", first + 1);
  ASSERT_NE(second, std::string::npos) << reply;
  EXPECT_NE(reply.find("Internal error"), std::string::npos);
  EXPECT_NE(reply.find("HTTP/1.1 200 OK\r\n", second), std::string::npos) << reply;
  EXPECT_NE(log.find("[proxy] Internal error on POST /throw: store broke\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[proxy] Internal error on GET /int: unknown exception\n"), std::string::npos)
      << log;
}

// A plain client socket connected to `port` on loopback, with `bytes` sent on it.
int connect_and_send(unsigned short port, std::string_view bytes) {
  const int fd = tcp_connect_loopback(port);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(tcp_send(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// Appends what arrives on `fd` next to `reply`; false when nothing came within `wait` or the
// peer closed.
bool receive_some(int fd, std::string& reply, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  reply.append(buf, static_cast<std::size_t>(n));
  return true;
}

// How often `marker` occurs in `reply`.
int occurrences(const std::string& reply, std::string_view marker) {
  int n = 0;
  for (auto at = reply.find(marker); at != std::string::npos; at = reply.find(marker, at + 1)) ++n;
  return n;
}

// What arrives on `fd` until `marker` has come `count` times, or nothing more within 5 s.
std::string read_until(int fd, std::string_view marker, int count) {
  std::string reply;
  while (occurrences(reply, marker) < count && receive_some(fd, reply, 5000)) {
  }
  return reply;
}

// Sends `bytes`, then ends the client's sending side (`full_close`: the whole connection).
// Returns what the server answered before it closed (nothing after a full close).
std::string send_and_cut(unsigned short port, std::string_view bytes, bool full_close) {
  const int fd = connect_and_send(port, bytes);
  std::string reply;
  if (!full_close) {
    ::shutdown(fd, SHUT_WR);
    while (receive_some(fd, reply, 3000)) {
    }
  }
  ::close(fd);
  return reply;
}

// Many requests that arrive together on one connection, each answered at once, do not keep
// another connection of the same loop waiting until they are all answered.
TEST(Fairness, ABurstOfBufferedRequestsLetsOtherConnectionsIn) {
  std::promise<void> opened;
  auto gate = opened.get_future().share();
  std::mutex order_mutex;
  std::vector<std::string> order;  // the paths in the order they were answered
  MiniServer mini(
      [&](Request& req) -> asio::awaitable<Response> {
        if (req.path() == "/gate") gate.wait();  // holds the loop until both clients have sent
        {
          std::lock_guard lock(order_mutex);
          order.emplace_back(req.path());
        }
        co_return text_response(200, "ok");
      },
      ServerLimits{});
  constexpr int BURST = 200;
  std::string burst = "GET /gate HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (int i = 1; i < BURST; ++i) burst += "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const int a = connect_and_send(mini.port(), burst);
  // Time for the loop to read the burst and stop in its first request.
  std::this_thread::sleep_for(100ms);
  const int b = connect_and_send(mini.port(), "GET /b HTTP/1.1\r\nHost: localhost\r\n\r\n");
  opened.set_value();

  // Every answer of the burst arrives, and the other connection's came before its end.
  const auto answers_in = [](const std::string& reply) { return occurrences(reply, "\r\n\r\nok"); };
  const auto read_answers = [](int fd, int count) { return read_until(fd, "\r\n\r\nok", count); };
  EXPECT_EQ(answers_in(read_answers(b, 1)), 1);
  EXPECT_EQ(answers_in(read_answers(a, BURST)), BURST);
  ::close(a);
  ::close(b);
  std::lock_guard lock(order_mutex);
  const auto b_at = std::find(order.begin(), order.end(), "/b");
  ASSERT_NE(b_at, order.end());
  EXPECT_LT(b_at - order.begin(), BURST / 2) << "the other connection waited for the burst";
}

// The idle limit is for a connection that waits for a request; a request that arrives is
// bounded by its own limits, however long the connection sat idle before it and whether it
// came alone or behind another one.
TEST(IdleConnections, ARequestIsNeverCutByTheIdleLimit) {
  ServerLimits limits;
  limits.idle_timeout = 1000ms;
  MiniServer mini(
      [](Request& req) -> asio::awaitable<Response> {
        if (req.path() == "/slow") {
          asio::steady_timer work(co_await asio::this_coro::executor, 900ms);
          co_await work.async_wait(asio::use_awaitable);
        }
        co_return text_response(200, req.path() == "/slow" ? "slow done" : "fast done");
      },
      limits);
  const auto answers_in = [](const std::string& reply) { return occurrences(reply, " done"); };
  const auto read_answers = [](int fd, int count) { return read_until(fd, " done", count); };
  auto send = [](int fd, std::string_view bytes) {
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  };
  const std::string slow = "GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n";

  // Idle for half the limit after an answer, then a request that takes longer than the rest.
  const int reused = connect_and_send(mini.port(), "GET /fast HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(read_answers(reused, 1).ends_with("fast done"));
  std::this_thread::sleep_for(500ms);
  send(reused, slow);
  EXPECT_TRUE(read_answers(reused, 1).ends_with("slow done")) << "cut while answering";

  // Two requests that arrive together and take longer than the idle limit between them.
  const int pipelined = connect_and_send(mini.port(), slow + slow);
  const auto both = read_answers(pipelined, 2);
  EXPECT_EQ(answers_in(both), 2) << both;
  ::close(pipelined);

  // Once answered, the connection waits for a request again, and the idle limit closes it.
  const auto idle_from = std::chrono::steady_clock::now();
  std::string more;
  EXPECT_FALSE(receive_some(reused, more, 3000)) << more;
  EXPECT_LT(std::chrono::steady_clock::now() - idle_from, 2500ms);
  ::close(reused);
}

// Waits until `count` is 0 (at most `limit`); true when it got there.
bool drops_to_zero(const std::function<std::size_t()>& count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (count() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Where a request may be cut short: its body (by length or chunk by chunk) or its head.
const std::pair<const char*, std::string> CUTS[] = {
    {"declared length", "Content-Length: 100\r\n\r\n{\"a\":1"},
    {"chunk size line", "Transfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n1"},
    {"chunk data", "Transfer-Encoding: chunked\r\n\r\n64\r\n{\"a\":1}"},
    {"trailer", "Transfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\nX-Trailer: 1"},
    {"mid-head", "Content-Len"},
};

TEST(CutRequests, EndOfStreamInsideABodyOrHeadEndsTheRequestAtOnce) {
  FakeUpstream core, engine;
  BackendUrls backends = unreachable_backends();
  backends.core_api = fmt::format("http://127.0.0.1:{}", core.port());
  backends.engine = fmt::format("http://127.0.0.1:{}", engine.port());
  TestGateway gw({{"REELKEEP_API_KEY", "k"}}, backends);
  for (const char* path : {"/api/v1/items", "/api/v1/gde/completion", "/api/v1/bookmarks"}) {
    for (const auto& [cut, rest] : CUTS) {
      for (bool full_close : {false, true}) {
        SCOPED_TRACE(
            fmt::format("{} cut in the {}, {}", path, cut, full_close ? "closed" : "half-closed"));
        const auto start = std::chrono::steady_clock::now();
        auto reply = send_and_cut(gw.port(),
                                  fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\n"
                                              "Content-Type: application/json\r\n{}",
                                              path, rest),
                                  full_close);
        EXPECT_TRUE(drops_to_zero([&] { return gw.gateway().server().connection_count(); }, 1s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        // A peer that only ended its sending side may be told why; nothing else is answered.
        EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
        EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply;
      }
    }
  }
  EXPECT_TRUE(core.requests().empty());
  EXPECT_TRUE(engine.requests().empty());
}

TEST(CutRequests, AHandlerNeverSeesAPartOfABody) {
  std::atomic<int> bodies{0}, failures{0};
  MiniServer mini(
      [&](Request& req) -> asio::awaitable<Response> {
        auto body = co_await req.read_body(1024);
        ++(body.ok() ? bodies : failures);
        co_return text_response(200, "stored");
      },
      ServerLimits{});
  int body_cuts = 0;
  for (const auto& [cut, rest] : CUTS) {
    if (std::string_view(cut) != "mid-head") ++body_cuts;
    for (bool full_close : {false, true}) {
      auto reply =
          send_and_cut(mini.port(), "POST / HTTP/1.1\r\nHost: localhost\r\n" + rest, full_close);
      EXPECT_EQ(reply.find("stored"), std::string::npos) << cut << ": " << reply;
      EXPECT_TRUE(drops_to_zero([&] { return mini.server.connection_count(); }, 1s)) << cut;
    }
  }
  EXPECT_EQ(bodies, 0);
  EXPECT_EQ(failures, 2 * body_cuts);
}

// Streams forever until destroyed; records the destruction.
class EndlessSource final : public BodySource {
 public:
  explicit EndlessSource(std::promise<void>& destroyed) : destroyed_(destroyed) {}
  ~EndlessSource() override { destroyed_.set_value(); }
  asio::awaitable<bool> next(std::string& chunk, boost::system::error_code& ec) override {
    if (sent_++ == 0) {
      chunk = "first";
      co_return true;
    }
    // Nothing more ever arrives: only a departed client ends this.
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return false;
  }

 private:
  std::promise<void>& destroyed_;
  int sent_ = 0;
};

TEST(Streaming, ClientThatGoesAwayReleasesTheBodySourceAtOnce) {
  std::promise<void> destroyed;
  auto gone = destroyed.get_future();
  MiniServer mini(
      [&](Request&) -> asio::awaitable<Response> {
        Response r;
        r.headers.set(http::field::content_type, "video/mp4");
        r.stream = std::make_unique<EndlessSource>(destroyed);
        co_return r;
      },
      ServerLimits{});
  auto reply = raw_exchange(mini.port(), "GET /v HTTP/1.1\r\nHost: localhost\r\n\r\n", 500ms);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_NE(reply.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(reply.find("first"), std::string::npos);
  // raw_exchange closed the connection; the source must go with it.
  EXPECT_EQ(gone.wait_for(3s), std::future_status::ready);
}

// Hands out fixed pieces (an empty one among them), after bytes already at hand.
class PiecesSource final : public BodySource {
 public:
  // `whole`: the bytes at hand are the whole body (the pieces are never asked for).
  PiecesSource(std::string ready, std::vector<std::string> pieces, bool whole = false)
      : ready_(std::move(ready)), pieces_(std::move(pieces)), whole_(whole) {}
  std::string_view peek_ready(bool& last) override {
    last = whole_;
    return ready_;
  }
  void drop_ready(std::size_t bytes) override { ready_.erase(0, bytes); }
  asio::awaitable<bool> next(std::string& chunk, boost::system::error_code&) override {
    if (next_ == pieces_.size()) co_return false;
    chunk = pieces_[next_++];
    co_return true;
  }

 private:
  std::string ready_;
  std::vector<std::string> pieces_;
  bool whole_ = false;
  std::size_t next_ = 0;
};

// The exact bytes of streamed answers: chunks for a body of unknown length, the bytes as they
// are with a length or for HTTP/1.0 (which the end of the connection then ends). Bytes at hand
// go out with the head, whether few (copied behind it) or many.
TEST(Streaming, StreamedBodiesAreFramedByLengthChunksOrTheConnection) {
  struct Case {
    const char* name;
    std::string request;
    std::string ready;
    bool with_length;
    std::string expected;
    bool whole = false;
  };
  const std::string many(9000, 'm');
  const std::string close_11 = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const std::string head_11 = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  const Case cases[] = {
      {"chunked", close_11, "", false,
       head_11 + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                 "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"},
      {"chunked, bytes at hand", close_11, "xyz0123456789", false,
       head_11 + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                 "d\r\nxyz0123456789\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"},
      {"chunked, whole body at hand", close_11, "xyz", false,
       head_11 + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                 "3\r\nxyz\r\n0\r\n\r\n",
       true},
      {"chunked, many bytes at hand", close_11, many, false,
       head_11 +
           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
           "2328\r\n" +
           many + "\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"},
      {"length", close_11, "xy", true,
       head_11 + "Content-Length: 7\r\nConnection: close\r\n\r\nxyabcde"},
      {"length, many bytes at hand", close_11, many, true,
       head_11 + "Content-Length: 9005\r\nConnection: close\r\n\r\n" + many + "abcde"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", "", false,
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nabcde"},
  };
  for (const auto& c : cases) {
    MiniServer mini(
        [&](Request&) -> asio::awaitable<Response> {
          Response r;
          r.headers.set(http::field::content_type, "text/plain");
          if (c.with_length) {
            r.headers.set(http::field::content_length, std::to_string(c.ready.size() + 5));
          }
          r.stream = std::make_unique<PiecesSource>(
              c.ready, std::vector<std::string>{"ab", "", "cde"}, c.whole);
          co_return r;
        },
        ServerLimits{});
    EXPECT_EQ(raw_exchange(mini.port(), c.request), c.expected) << c.name;
  }
}

// Bodies sent from a file: several pieces, HEAD without the body, the connection kept for the
// next request, and a file shorter than announced cuts the connection instead of sending a
// short answer.
TEST(FileBodies, SentWholeThenTheConnectionServesTheNext) {
  TempDir dir;
  const auto path = dir.path() / "big.bin";
  std::string content;
  for (std::size_t i = 0; content.size() < 1100 * 1024; ++i) content += static_cast<char>(i * 7);
  write_file(path, content);
  MiniServer mini(
      [&](Request& req) -> asio::awaitable<Response> {
        Response r;
        r.headers.set(http::field::content_type, "application/octet-stream");
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // "/short" announces more than the file holds.
        const std::uint64_t extra = req.path() == "/short" ? 10 : 0;
        r.file = std::make_unique<FileBody>(fd, content.size() + extra);
        co_return r;
      },
      ServerLimits{});
  auto got = http_request(mini.port(), "GET", "/");
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.header("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(got.body == content) << got.body.size();

  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(content.size()) + "\r\n\r\n";
  auto both = raw_exchange(mini.port(),
                           "HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n"
                           "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(both.starts_with(head)) << both.substr(0, 200);
  const std::string close_head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(content.size()) + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(both.substr(head.size(), close_head.size()), close_head);
  EXPECT_TRUE(both.substr(head.size() + close_head.size()) == content)
      << both.size() - head.size() - close_head.size();

  auto cut = raw_exchange(mini.port(),
                          "GET /short HTTP/1.1\r\nHost: localhost\r\n\r\n"
                          "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 200")) << cut.substr(0, 200);
  // Everything the file holds, then the end of the connection: no second answer.
  const auto body_at = cut.find("\r\n\r\n") + 4;
  EXPECT_EQ(cut.size() - body_at, content.size());
  EXPECT_TRUE(drops_to_zero([&] { return mini.server.connection_count(); }, 1s));
}

}  // namespace
}  // namespace reelkeep::test
