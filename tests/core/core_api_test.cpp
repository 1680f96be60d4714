/*
 * Checks how calls to the core API are addressed, sent and reported. URL building, error scrubbing
 * and text decoding are plain functions tested with tables of inputs and expected strings. The
 * calls themselves go to small local servers that record what arrives, once over each of the two
 * transports. The API key runs through all of it: ApiKeyIn decides whether it goes into the query
 * or a header, and it must not show up in an error.
 */
#include "proxy/core/core_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "forwarding/forwarding_fixture.hpp"
#include "support/fake_upstream.hpp"

namespace reelkeep {
namespace {

using test::FakeResponse;
using test::FakeUpstream;
using test::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(CoreApiUrl, EveryValueStaysInItsPlace) {
  struct Case {
    std::vector<std::string> segments;
    std::vector<std::pair<std::string, std::string>> query;
    ApiKeyIn key_in;
    std::string want;
  };
  // The key "k/e=y&" appears in the URL only for ApiKeyIn::query, where it precedes the call's own
  // parameters. In a segment "/", "?" and "#" are escaped so that it stays one segment. "." and
  // ".." are escaped too, as literal dot segments could be resolved away. A "+" becomes %2B
  // because form decoding reads a bare one as a space, and an empty value keeps its "=".
  const std::vector<Case> cases = {
      {{"api", "v1", "file", "abc-123"},
       {},
       ApiKeyIn::query,
       "http://h:1/api/v1/file/abc-123?api_key=k%2Fe%3Dy%26"},
      {{"api", "v1", "file", "a/b?c#d e%"},
       {{"frame", "7"}},
       ApiKeyIn::x_api_key,
       "http://h:1/api/v1/file/a%2Fb%3Fc%23d%20e%25?frame=7"},
      {{"api", "v1", "file", ".."}, {}, ApiKeyIn::none, "http://h:1/api/v1/file/%2E%2E"},
      {{"api", "v1", "file", "."}, {}, ApiKeyIn::none, "http://h:1/api/v1/file/%2E"},
      {{"api", "v1", "cluster-results"},
       {{"file_hash", "x&y=z+1 #"}},
       ApiKeyIn::query,
       "http://h:1/api/v1/cluster-results?api_key=k%2Fe%3Dy%26&file_hash=x%26y%3Dz%2B1%20%23"},
      {{"p", "caf\xC3\xA9"},
       {{"bbox_x", ""}},
       ApiKeyIn::api_key_header,
       "http://h:1/p/caf%C3%A9?bbox_x="},
  };
  for (const auto& c : cases) {
    CoreApiCall call;
    call.segments = c.segments;
    call.query = c.query;
    call.key_in = c.key_in;
    EXPECT_EQ(core_api_url("http://h:1", call, "k/e=y&"), c.want);
  }
}

TEST(CoreApiUrl, ClientErrorsLoseTheUrlAndTheKey) {
  // The space and the slash make the key's raw and percent-encoded forms differ. The message holds
  // both, so removing only one of them would leave "s3cr3t" behind.
  const std::string key = "s3cr3t key/";
  const std::string error =
      "Failed to connect to http://127.0.0.1:3002/api/v1/file/x?api_key=s3cr3t%20key%2F: refused "
      "(s3cr3t key/)";
  const auto safe = safe_client_error(error, key);
  EXPECT_THAT(safe, Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(safe, Not(HasSubstr("127.0.0.1")));
  EXPECT_THAT(safe, HasSubstr("refused"));
}

TEST(CoreApiText, DecodesTheNamedCharsetAndReplacesInvalidBytes) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string want;
  };
  // "a\xFF" and "b" are separate literals because b is a hex digit and would be read as part of
  // the escape. A cut-off sequence gives one replacement character for its two bytes, while an
  // encoded surrogate gives one for each of its three.
  const std::vector<Case> cases = {
      {"", "plain", "plain"},
      {"application/json", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/plain; charset=utf-8",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"text/plain", "x\xE2\x82", "x\xEF\xBF\xBD"},                            // cut-off sequence
      {"text/plain", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"text/plain; charset=\"ISO-8859-1\"", "caf\xE9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    UpstreamHead head;
    // An empty content type means that no header is set at all, and the text is then read as
    // UTF-8.
    if (!c.content_type.empty()) head.headers.set("Content-Type", c.content_type);
    EXPECT_EQ(upstream_text(head, c.body), c.want) << c.content_type;
  }
}

// On both transports, as every client behaviour.
class CoreApiCallTest : public test::LoopFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // The transport is chosen before the base SetUp runs, and the client is taken over only after
  // it.
  void SetUp() override {
    options.direct = GetParam();
    test::LoopFixture::SetUp();
    state.client = client;
  }
  // state is a member and outlives TearDown, so it lets go of the client before the base class
  // takes the fixture down.
  void TearDown() override {
    state.client.reset();
    test::LoopFixture::TearDown();
  }
  CoreApiAnswer call(CoreApiCall c, const std::string& base) {
    state.backends.core_api = base;
    return run(core_api_call(state, std::move(c)));
  }
  // The "&" makes the encoded key, k%26y, differ from the raw one. Members are constructed before
  // SetUp, so the variable is already set there.
  ScopedEnv env{{{"REELKEEP_API_KEY", "k&y"}}};
  ProxyState state;
};

TEST_P(CoreApiCallTest, TheKeyTravelsWhereTheCallSays) {
  FakeUpstream upstream;
  upstream.respond([](const RecordedRequest&) {
    FakeResponse r;
    // Status 201 with a body of its own shows that the upstream's answer is passed through rather
    // than replaced by a plain 200.
    r.status = 201;
    r.body = "made";
    return r;
  });
  for (auto where : {ApiKeyIn::query, ApiKeyIn::x_api_key, ApiKeyIn::api_key_header}) {
    CoreApiCall c;
    c.method = where == ApiKeyIn::x_api_key ? "POST" : "GET";
    c.segments = {"api", "v1", "file", "id 1"};
    c.key_in = where;
    auto answer = call(c, upstream.url());
    ASSERT_TRUE(answer.ok()) << answer.error;
    EXPECT_EQ(answer.head.status, 201u);
    EXPECT_EQ(answer.body, "made");
  }
  // The calls run one after another, so the recorded requests stand in the order of the loop:
  // query, X-API-Key, api_key.
  const auto got = upstream.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].target, "/api/v1/file/id%201?api_key=k%26y");
  EXPECT_FALSE(got[0].has_header("X-API-Key"));
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].target, "/api/v1/file/id%201");
  EXPECT_EQ(got[1].header("X-API-Key"), "k&y");
  EXPECT_EQ(got[2].header("api_key"), "k&y");
  EXPECT_FALSE(got[2].has_header("X-API-Key"));
}

TEST_P(CoreApiCallTest, FailuresSayWhereAndNeverShowTheKey) {
  CoreApiCall c;
  c.segments = {"api"};
  c.key_in = ApiKeyIn::query;
  auto answer = call(c, "http://127.0.0.1:" + std::to_string(test::closed_port()));
  EXPECT_EQ(answer.status, CoreApiAnswer::Status::request_failed);
  EXPECT_FALSE(answer.error.empty());
  EXPECT_THAT(answer.error, Not(HasSubstr("k&y")));
  EXPECT_THAT(answer.error, Not(HasSubstr("k%26y")));

  // The head arrives, the body breaks off.
  test::RawUpstream raw([](test::RawUpstream::Conn& conn, const std::string&) {
    // The head promises 100 bytes and 9 follow. The head is therefore still available in the
    // answer, while the status tells this case apart from a request that never got one.
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
    return false;
  });
  answer = call(c, raw.url());
  EXPECT_EQ(answer.status, CoreApiAnswer::Status::body_failed);
  EXPECT_EQ(answer.head.status, 200u);
  EXPECT_FALSE(answer.error.empty());
}

// The parameter's name ends up in the test name, so a failure shows which transport it came from.
INSTANTIATE_TEST_SUITE_P(Paths, CoreApiCallTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "direct" : "curl"; });

}  // namespace
}  // namespace reelkeep
