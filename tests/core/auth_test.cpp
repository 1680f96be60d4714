/*
 * Drives the login handler and the token check in process, by building requests by hand and
 * awaiting or calling the code directly. The login tests post JSON bodies against a store whose
 * demo user has a known password, and compare the answers byte by byte or by their shared failure
 * shape. A successful login records its token in the process-wide ISSUED_TOKENS, which is also the
 * set auth_layer consults, so the token tests insert into it themselves instead of logging in. Two
 * tests run their own event loops to show where the password check is executed.
 */
#include "proxy/core/auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "db/database.hpp"
#include "db/temp_store.hpp"
#include "proxy/runtime/runtime.hpp"
#include "support/run_coro.hpp"

namespace reelkeep {
namespace {

using test::run_coro;
using test::TempStore;

// Only the body varies: no headers are sent, so every case is judged on its text alone. run_coro
// drives the coroutine to its end, so callers get a finished response.
Response post_login(const std::string& body) {
  Request req(http::verb::post, "POST", std::string(LOGIN_PATH), {});
  req.set_body(body);
  return run_coro(login_handler(req, ProxyState{}));
}

nlohmann::json body_json(const Response& r) {
  return nlohmann::json::parse(r.body);
}

// The error is matched by prefix because what follows "Invalid request: " or "Failed to open db: "
// depends on the cause. A caller that needs the exact reason passes a longer prefix, such as one
// naming the field.
void expect_failure(const Response& r, unsigned status, const std::string& error_prefix) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.headers[http::field::content_type], "application/json");
  auto j = body_json(r);
  EXPECT_EQ(j["success"], false);
  EXPECT_TRUE(j["user"].is_null());
  EXPECT_TRUE(j["token"].is_null());
  EXPECT_TRUE(j["error"].get<std::string>().starts_with(error_prefix)) << j["error"];
}

class Login : public test::StoreTest {
 protected:
  Login() : StoreTest("demo-pass") {}
};

TEST_F(Login, SuccessAnswersUserAndFreshTokens) {
  // The unknown field "extra" is ignored; only its duplication would be an error, as the rejected
  // cases below show.
  const auto first = post_login(R"({"username":"demo","password":"demo-pass","extra":1})");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.headers[http::field::content_type], "application/json");
  // Matching the raw text pins the key order and the lack of whitespace, which parsing would hide.
  // The one capture group is the token: it opens in the second literal and closes in the third.
  const std::regex shape(
      R"re(\{"success":true,"user":\{"id":"demo","username":"demo","display_name":"Demo User",)re"
      R"re("role":"admin"\},"token":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-)re"
      R"re([0-9a-f]{12})","error":null\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first.body, m, shape)) << first.body;
  const std::string token1 = m[1];

  const auto second = post_login(R"({"username":"demo","password":"demo-pass"})");
  const std::string token2 = body_json(second)["token"];
  EXPECT_NE(token1, token2);
  // Both tokens stay recorded: a second login does not revoke the first.
  EXPECT_TRUE(ISSUED_TOKENS.contains(token1));
  EXPECT_TRUE(ISSUED_TOKENS.contains(token2));
}

TEST_F(Login, RejectedRequests) {
  struct Case {
    const char* body;
    unsigned status;
    const char* error_prefix;
  };
  // The duplicate username case ends with valid credentials, so a parser that let the last value
  // win would answer 200. In the duplicate "x" case the ignored object repeats "a" too, yet the
  // error names the outer "x": repeats inside an ignored value are not reported.
  const Case cases[] = {
      {"not json", 400, "Invalid request: "},
      {"", 400, "Invalid request: "},
      {R"(["demo","demo-pass"])", 400, "Invalid request: "},
      {R"({"username":"demo"})", 400, "Invalid request: missing field `password`"},
      {R"({"username":"demo","password":5})", 400, "Invalid request: "},
      {R"({"username":"x","username":"demo","password":"demo-pass"})", 400,
       "Invalid request: duplicate field `username`"},
      {R"({"username":"demo","password":"demo-pass","x":{"a":1,"a":2},"x":0})", 400,
       "Invalid request: duplicate field `x`"},
      {R"({"username":"demo","password":"wrong"})", 401, "Invalid username or password"},
      {R"({"username":"nobody","password":"demo-pass"})", 401, "Invalid username or password"},
      {R"({"username":"Demo","password":"demo-pass"})", 401, "Invalid username or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    expect_failure(post_login(c.body), c.status, c.error_prefix);
  }
  // Bodies over 64 KiB are parsed off the loop, with the same outcomes.
  const std::string padding(100 * 1024, ' ');
  // 100 * 1024 is 102,400 bytes, above the 65,536 limit. Spaces between JSON tokens carry no
  // meaning, so the padding changes the size of a body but not its outcome, whether it stands
  // after, inside or before the object.
  expect_failure(post_login(R"({"username":"demo","password":"wrong"})" + padding), 401,
                 "Invalid username or password");
  expect_failure(
      post_login(R"({"username":"demo","username":"demo",)" + padding + R"("password":"x"})"), 400,
      "Invalid request: duplicate field `username`");
  EXPECT_EQ(post_login(padding + R"({"username":"demo","password":"demo-pass"})").status, 200u);
  // A wrong password and an unknown user cannot be told apart.
  EXPECT_EQ(post_login(R"({"username":"demo","password":"wrong"})").body,
            post_login(R"({"username":"nobody","password":"x"})").body);
}

TEST(LoginStore, UnusableStoreAnswers500) {
  TempStore base;
  // A directory cannot be created beneath a regular file, so opening the store fails whatever
  // rights the test runs with.
  std::ofstream(base.root() / "plain-file") << "x";
  ScopedEnv env({{"REELKEEP_DATA_DIR", (base.root() / "plain-file/data").string()}});
  expect_failure(post_login(R"({"username":"demo","password":"x"})"), 500, "Failed to open db: ");
}

// The password check runs on the blocking pool: the event loop keeps turning while it runs.
TEST_F(Login, VerificationDoesNotHoldTheEventLoop) {
  // One thread runs both coroutines. If the login held the loop until it finished, the counting
  // coroutine would first run with done already true and count 0 turns.
  asio::io_context ioc;
  std::atomic<bool> done{false};
  long turns_during_login = 0;
  Request req(http::verb::post, "POST", std::string(LOGIN_PATH), {});
  req.set_body(R"({"username":"demo","password":"demo-pass"})");
  const ProxyState state;
  unsigned status = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        status = (co_await login_handler(req, state)).status;
        done = true;
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // Each post puts this coroutine back in the queue and suspends it, which lets the login's
        // completion run in between. Looping without suspending would keep the loop from ever
        // finishing the login.
        while (!done) {
          ++turns_during_login;
          co_await asio::post(ioc, asio::use_awaitable);
        }
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(status, 200u);
  EXPECT_GT(turns_during_login, 1);
}

// Password checks run in a lane of their own, at most one per core at a time: a burst of
// logins leaves the blocking pool's threads to file reads and the store.
TEST_F(Login, ABurstOfLoginsLeavesTheBlockingPoolFree) {
  // One refused login for an existing user is timed on the same machine, so the limit checked
  // below scales with the hardware instead of being a fixed number.
  const auto time_of_one = [] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(post_login(R"({"username":"demo","password":"wrong"})").status, 401u);
    return std::chrono::steady_clock::now() - start;
  }();

  asio::io_context ioc;
  // With 16 pool threads this makes 24 logins: if the checks ran on the blocking pool, they would
  // take every thread and leave 8 more queued ahead of the empty task.
  const int logins = static_cast<int>(blocking_pool_size()) + 8;  // more than it has threads
  std::vector<Request> requests;
  // All requests are added before the first coroutine starts. The coroutines hold references to
  // the elements, and a later emplace_back could reallocate the vector under them.
  for (int i = 0; i < logins; ++i) {
    requests.emplace_back(http::verb::post, "POST", std::string(LOGIN_PATH), http::fields{});
    requests.back().set_body(fmt::format(R"({{"username":"user{}","password":"x"}})", i));
  }
  const ProxyState state;
  // A plain int is enough, since the coroutines that raise it all run on the thread that calls
  // ioc.run().
  int refused = 0;
  for (auto& req : requests) {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          if ((co_await login_handler(req, state)).status == 401) ++refused;
        },
        asio::detached);
  }
  std::chrono::steady_clock::duration blocking_wait{};
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await asio::post(ioc, asio::use_awaitable);  // every login has been handed over
        const auto start = std::chrono::steady_clock::now();
        // The task does nothing, so the measured time is the wait for a free pool thread and the
        // way back to the loop.
        co_await run_blocking([] {});
        blocking_wait = std::chrono::steady_clock::now() - start;
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(refused, logins);
  EXPECT_LT(blocking_wait, time_of_one)
      << std::chrono::duration_cast<std::chrono::milliseconds>(blocking_wait).count() << " ms";

  // The lane runs exactly its size at a time.
  std::atomic<unsigned> running{0}, most{0};
  asio::io_context lane_ioc;
  // Three times as many tasks as the lane admits keep it full, and the 20 ms sleep makes them
  // overlap long enough for the peak to be reached.
  for (unsigned i = 0; i < 3 * hashing_lane_size(); ++i) {
    asio::co_spawn(
        lane_ioc,
        [&]() -> asio::awaitable<void> {
          co_await run_hashing([&] {
            const unsigned now = ++running;
            // Raises the recorded peak without a lock. A failed exchange reloads seen, so with now
            // 3 and seen 2, if another thread has just stored 4, the exchange fails, seen becomes
            // 4 and the loop ends without lowering the peak.
            for (unsigned seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --running;
          });
        },
        asio::detached);
  }
  lane_ioc.run();
  // Equality checks both sides: a higher peak would break the limit, a lower one would leave cores
  // idle.
  EXPECT_EQ(most, hashing_lane_size());
  // hardware_concurrency() may return 0 when the count is unknown, and a lane of size 0 would
  // never run anything, hence the minimum of 1.
  EXPECT_EQ(hashing_lane_size(), std::max(1u, std::thread::hardware_concurrency()));
  // Both io_contexts outlive the pool threads' last wake-up calls on them.
  wait_for_blocking_tasks(std::chrono::seconds(10));
}

TEST(NewToken, IsRandomVersion4) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = new_token();
    ASSERT_TRUE(std::regex_match(t, shape)) << t;
    seen.insert(t);
  }
  // A version 4 UUID has 122 random bits, so a repeat among 200 means a broken generator, not bad
  // luck.
  EXPECT_EQ(seen.size(), 200u);
}

// The token check, driven directly.
class TokenCheck : public testing::Test {
 protected:
  // Whether the request may pass; a blocked one must be answered 401 "Unauthorized".
  bool passes(bool web_server, http::verb method, const std::string& method_text,
              const std::string& target, http::fields headers = {}) {
    // auth_layer returns a response when it refuses and nothing when the request may go on. The
    // state is new on each call, so what carries over between calls is ISSUED_TOKENS alone.
    ProxyState state;
    state.web_server = web_server;
    const Request req(method, method_text, target, std::move(headers));
    auto refused = auth_layer(state, req);
    if (refused) {
      EXPECT_EQ(refused->status, 401u);
      EXPECT_EQ(refused->body, "Unauthorized");
      EXPECT_EQ(refused->headers[http::field::content_type], TEXT_PLAIN);
    }
    return !refused;
  }

  // Takes the whole header value, scheme included, so that tests can vary the scheme's case and
  // the spacing.
  static http::fields authorization(const std::string& value) {
    http::fields f;
    f.set(http::field::authorization, value);
    return f;
  }

  // Recorded directly, so these tests need neither a store nor a login. Entries are not removed
  // afterwards, so no test may assume that the set starts empty.
  const std::string token_ = [] {
    auto t = new_token();
    ISSUED_TOKENS.insert(t);
    return t;
  }();
};

TEST_F(TokenCheck, DesktopModeChecksNothing) {
  EXPECT_TRUE(passes(false, http::verb::get, "GET", "/api/v1/system-stats"));
  EXPECT_TRUE(passes(false, http::verb::get, "GET", "/api/v1/system-stats",
                     authorization("Bearer forged-token-value")));
}

TEST_F(TokenCheck, WebServerModeNeedsAnIssuedBearerToken) {
  const auto get = [&](const std::string& header) {
    return passes(true, http::verb::get, "GET", "/api/v1/system-stats", authorization(header));
  };
  EXPECT_FALSE(passes(true, http::verb::get, "GET", "/api/v1/system-stats"));
  EXPECT_TRUE(get("Bearer " + token_));
  // The scheme must be exactly "Bearer" followed by one space: other letter cases, a second space
  // or a bare token are refused even though the token itself was issued.
  EXPECT_FALSE(get("bearer " + token_));
  EXPECT_FALSE(get("BEARER " + token_));
  EXPECT_FALSE(get("Bearer  " + token_));
  EXPECT_FALSE(get(token_));
  // Well formed but never issued by this process (a forged one, or one from before a restart).
  EXPECT_FALSE(get("Bearer " + new_token()));
  EXPECT_FALSE(get("Bearer "));
  // A prefix of an issued token or one with an extra byte is refused, so the lookup needs the
  // full, exact value.
  EXPECT_FALSE(get("Bearer " + token_.substr(0, 10)));
  EXPECT_FALSE(get("Bearer " + token_ + "\x01"));

  // A short token is refused even when it was recorded.
  ISSUED_TOKENS.insert("short-tok");
  // "short-tok" has 9 characters and "eleven-char" has 11. Both are recorded, so length alone
  // decides between them.
  EXPECT_FALSE(get("Bearer short-tok"));
  ISSUED_TOKENS.insert("eleven-char");
  EXPECT_TRUE(get("Bearer eleven-char"));
}

TEST_F(TokenCheck, ExemptRequestsInWebServerMode) {
  EXPECT_TRUE(passes(true, http::verb::get, "GET", "/"));
  EXPECT_TRUE(passes(true, http::verb::get, "GET", "/assets/app.js"));
  EXPECT_TRUE(passes(true, http::verb::get, "GET", "/health"));
  // The query string does not take part in the exemption. "/apix/v1" passes because the guarded
  // prefix is "/api/" with its slash, not the bare letters.
  EXPECT_TRUE(passes(true, http::verb::get, "GET", "/health?x=1"));
  EXPECT_TRUE(passes(true, http::verb::post, "POST", "/api/v1/auth/login"));
  EXPECT_TRUE(passes(true, http::verb::get, "GET", "/apix/v1"));

  // Browsers send a CORS preflight without the Authorization header, so asking it for a token
  // would block every cross-origin call before it starts.
  http::fields preflight;
  preflight.set(http::field::access_control_request_method, "GET");
  EXPECT_TRUE(passes(true, http::verb::options, "OPTIONS", "/api/v1/bookmarks", preflight));
  // Without the preflight header an OPTIONS request is an ordinary API request.
  EXPECT_FALSE(passes(true, http::verb::options, "OPTIONS", "/api/v1/bookmarks"));
  // Exemptions go by the exact path: the health check is free only at "/health", and the login
  // path with a trailing slash is guarded like the rest of "/api/".
  EXPECT_FALSE(passes(true, http::verb::get, "GET", "/api/v1/health"));
  EXPECT_FALSE(passes(true, http::verb::get, "GET", "/api/v1/auth/login/"));
  EXPECT_FALSE(passes(true, http::verb::get, "GET", "/api/"));
}

}  // namespace
}  // namespace reelkeep
