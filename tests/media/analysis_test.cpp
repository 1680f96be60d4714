/*
 * Calls the analysis handlers against a fake core API and checks both sides: the answer to the
 * client and the requests that reached the fake. Dropping the fake with core.reset() plays a core
 * API that is down, so those checks come after the ones that need it, unless a test sets up its
 * own fake. The handlers for result files are tested on files planted in the output directory
 * instead. A last test goes through a whole gateway to check the routes and the methods they
 * accept.
 */
#include "proxy/media/analysis.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/media_fixture.hpp"
#include "support/test_gateway.hpp"

namespace reelkeep {
namespace {

using test::FakeResponse;
using test::RecordedRequest;
using test::TEST_KEY;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class AnalysisTest : public test::MediaFixture {};

// The upstream URL is rebuilt from known parameters and not copied from the request, so order,
// encoding and unknown names are all settled by the handler.
TEST_F(AnalysisTest, PoseAndAppearanceBuildTheirUrlAndSendTheKeyAsHeader) {
  core->respond([](const RecordedRequest&) { return answer(200, "ok"); });
  struct Case {
    HandlerFn handler;
    std::string uuid;  // as it appears in the request path
    std::string query;
    std::string want_target;
  };
  // %2B12 decodes to +12 and is sent on as 12. Box values go out in the order x, y, w, h whatever
  // order they came in, an empty one is kept, "other" is dropped, and a%26b shows that they are
  // not checked to be numbers. The file id ".." leaves as %2E%2E, so it cannot act as a parent
  // directory in the path.
  const std::vector<Case> cases = {
      {get_pose_handler, "f1", "frame=%2B12&bbox_y=0.4",
       "/api/v1/file/f1/pose?frame=12&bbox_y=0.4"},
      {get_appearance_handler, "f1", "bbox_h=4&bbox_x=&frame=7&bbox_w=a%26b&bbox_y=2&other=1",
       "/api/v1/file/f1/appearance?frame=7&bbox_x=&bbox_y=2&bbox_w=a%26b&bbox_h=4"},
      {get_pose_handler, "a%2Fb%3Fc", "frame=0", "/api/v1/file/a%2Fb%3Fc/pose?frame=0"},
      {get_pose_handler, "..", "frame=4294967295", "/api/v1/file/%2E%2E/pose?frame=4294967295"},
  };
  for (const auto& c : cases) {
    auto res = call(c.handler, "/api/v1/file/" + c.uuid + "/x?" + c.query, {{"file_uuid", c.uuid}});
    EXPECT_EQ(res.status, 200u) << c.query;
    EXPECT_EQ(res.body, "ok");
  }
  // The calls ran one after another, so request i belongs to case i.
  const auto got = core->requests();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i].target, cases[i].want_target);
    EXPECT_EQ(got[i].header("X-API-Key"), TEST_KEY);
    EXPECT_EQ(got[i].method, "GET");
  }
}

TEST_F(AnalysisTest, PosePassesTheCoreApisStatusAndTextOn) {
  core->respond([](const RecordedRequest&) {
    return answer(404, R"({"error":"no such frame"})", {{"Content-Type", "application/json"}});
  });
  // Status and body pass through unchanged, but the JSON content type of the core API is replaced
  // by plain text.
  auto res = call(get_pose_handler, "/x?frame=3", {{"file_uuid", "f"}});
  EXPECT_EQ(res.status, 404u);
  EXPECT_EQ(res.body, R"({"error":"no such frame"})");
  EXPECT_EQ(content_type(res), "text/plain; charset=utf-8");

  // 4294967296 is one above the largest 32-bit unsigned value, while 4294967295 is accepted in the
  // test above. Absent, empty, negative and fractional frames get the same message.
  for (std::string bad : {"", "frame=", "frame=abc", "frame=-3", "frame=4294967296", "frame=1.5"}) {
    res = call(get_pose_handler, "/x?" + bad, {{"file_uuid", "f"}});
    EXPECT_EQ(res.status, 400u) << bad;
    EXPECT_EQ(res.body, "Missing frame");
  }
  // Still only the first request: the six bad frames were refused before anything was sent.
  EXPECT_EQ(core->requests().size(), 1u);

  core.reset();  // the core API is down
  res = call(get_appearance_handler, "/x?frame=3", {{"file_uuid", "f"}});
  EXPECT_EQ(res.status, 502u);
  EXPECT_THAT(res.body, StartsWith("Request failed: "));
  // The text looked for is part of the API key, which must not show up in an error sent to the
  // client.
  EXPECT_THAT(res.body, Not(HasSubstr("s3cr3t")));
}

TEST_F(AnalysisTest, ProcessorJsonIsPostedAndItsAnswerSortedAndCompact) {
  // The fake captures this by reference, so assigning to it changes the next reply without
  // installing a new responder.
  std::string next = "ok";
  core->respond([&](const RecordedRequest&) {
    // The reply is parsed and written again: keys are sorted at both levels, spaces go, 1.50
    // becomes 1.5, and 2e0 becomes 2.0 because it stays a floating-point number.
    if (next == "ok") return answer(200, "{ \"b\": 1,\n \"a\": [1.50, {\"d\": 1, \"c\": 2e0}] }");
    if (next == "empty") return answer(204, "");
    return answer(500, "core trouble");
  });
  // A plus in a query means a space, which has to leave as %20 because the name becomes a path
  // segment upstream. The slash in h%2F1 stays encoded for the same reason.
  auto res = call(get_processor_json_handler, "/x?file_hash=h%2F1&processor=face+det");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(content_type(res), "application/json");
  EXPECT_EQ(res.body, R"({"a":[1.5,{"c":2.0,"d":1}],"b":1})");
  auto got = core->requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/v1/file/h%2F1/json/face%20det");
  // The POST carries no body, yet its length is still stated as 0.
  EXPECT_EQ(got[0].header("Content-Length"), "0");
  EXPECT_EQ(got[0].header("X-API-Key"), TEST_KEY);

  // 204 counts as a success, so the handler goes on to parse the empty body, and that is what
  // fails.
  next = "empty";
  res = call(get_processor_json_handler, "/x?file_hash=h&processor=p");
  EXPECT_EQ(res.status, 500u);
  EXPECT_THAT(res.body, StartsWith("JSON parse failed: "));

  // No branch of the fake tests for this word; any value other than the first two reaches the 500
  // reply.
  next = "error";
  res = call(get_processor_json_handler, "/x?file_hash=h&processor=p");
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, "core trouble");

  // file_hash is checked before processor, so it is the one named when both are absent.
  EXPECT_EQ(call(get_processor_json_handler, "/x?processor=p").body, "Missing file_hash");
  EXPECT_EQ(call(get_processor_json_handler, "/x").body, "Missing file_hash");
  EXPECT_EQ(call(get_processor_json_handler, "/x?file_hash=h").body, "Missing processor");

  core.reset();
  res = call(get_processor_json_handler, "/x?file_hash=h&processor=p");
  // A core API that cannot be reached gives 500 here, where the pose and appearance handlers give
  // 502.
  EXPECT_EQ(res.status, 500u);
  EXPECT_THAT(res.body, StartsWith("JSON request failed: "));
}

// The handler asks for the cluster results first and turns to the face groups of the same file if
// that answer has none to offer.
TEST_F(AnalysisTest, ClusterResultsFallBackToTheFaceGroups) {
  struct Case {
    FakeResponse first;
    FakeResponse fallback;
    unsigned want_status;
    std::string want_body;
    std::size_t want_calls;
  };
  // The uneven spacing and unsorted keys would be lost by parsing and writing again, so an exact
  // match proves that the text was passed on untouched.
  const std::string kept = "{ \"face_groups\" : [ {\"z\":1,\"a\":2} ],\"x\" :1 }";
  // The fallback is taken when the first answer has an empty list, an object in place of the list,
  // an error status even with a good body, or text that is no usable JSON object. Its face_groups
  // value is then copied under "clusters" whatever its type, as "odd" shows, or replaced by []
  // when absent. A failing fallback passes on its own status and text.
  const std::vector<Case> cases = {
      // Clusters found: the first answer exactly as it came, typed as JSON.
      {answer(200, kept), {}, 200, kept, 1},
      {answer(200, R"({"face_groups":[]})"), answer(200, R"({"face_groups":[{"b":1,"a":0}]})"), 200,
       R"({"clusters":[{"a":0,"b":1}],"success":true})", 2},
      {answer(200, R"({"face_groups":{}})"), answer(200, R"({"other":1})"), 200,
       R"({"clusters":[],"success":true})", 2},
      {answer(404, kept), answer(200, R"({"face_groups":"odd"})"), 200,
       R"({"clusters":"odd","success":true})", 2},
      {answer(200, "not json"), answer(404, "no groups"), 404, "no groups", 2},
      {answer(200, "[1]"), answer(200, "broken {"), 500, "JSON parse failed: ", 2},
  };
  for (const auto& c : cases) {
    // The earlier fake has to go first so that the new one can take the port. A new one for each
    // case also starts with an empty list of requests.
    core.reset();
    test::FakeUpstream upstream(3002);
    upstream.respond([&](const RecordedRequest& r) {
      // The two calls are told apart by path only, since both carry the same file hash.
      return r.target.find("/face-groups") != std::string::npos ? c.fallback : c.first;
    });
    auto res = call(get_cluster_results_handler, "/x?file_hash=a%20b");
    EXPECT_EQ(res.status, c.want_status) << c.want_body;
    // A prefix is enough because the parse error goes on with the parser's own words.
    EXPECT_THAT(res.body, StartsWith(c.want_body));
    if (c.want_status == 200) {
      EXPECT_EQ(content_type(res), "application/json");
    }
    auto got = upstream.requests();
    // One call in the first case proves that a good answer does not trigger the fallback. The
    // assertion also guards the indexing below.
    ASSERT_EQ(got.size(), c.want_calls);
    EXPECT_EQ(got[0].target, "/api/v1/cluster-results?file_hash=a%20b");
    EXPECT_EQ(got[0].header("X-API-Key"), TEST_KEY);
    if (got.size() > 1) {
      EXPECT_EQ(got[1].target, "/api/v1/file/a%20b/face-groups");
      EXPECT_EQ(got[1].header("X-API-Key"), TEST_KEY);
    }
  }
  EXPECT_EQ(call(get_cluster_results_handler, "/x").body, "Missing file_hash");

  // No answer at all: no fallback either.
  core.reset();
  auto res = call(get_cluster_results_handler, "/x?file_hash=h");
  EXPECT_EQ(res.status, 500u);
  EXPECT_THAT(res.body, StartsWith("Request failed: "));
}

// The file name is built from a value the client sends, so this covers odd names as well as odd
// contents.
TEST_F(AnalysisTest, ResultFilesAreReadFromTheOutputDirectory) {
  test::write_file(out.path() / "h1.identity_match_round1.json", "{ \"b\": 2,\n  \"a\": 1.50 }");
  test::write_file(out.path() / "trace_t1" / "trace_profile.json", "[ {\"y\":1, \"x\":0} ]");
  test::write_file(out.path() / "bad.identity_match_round1.json", "{ nope");
  // The byte E9 followed by a quote is not valid UTF-8. The case below expects a read error for it
  // and not a parse error, so the encoding is checked before the JSON.
  test::write_file(out.path() / "latin.identity_match_round1.json", "\"caf\xE9\"");
  // A directory under the expected name exists, so it is not a 404, but reading it fails.
  std::filesystem::create_directories(out.path() / "dir.identity_match_round1.json");
  // Outside the output directory: never to be reached.
  test::write_file(out.path().parent_path() / "x.identity_match_round1.json", "{}");

  struct Case {
    HandlerFn handler;
    std::string query;
    unsigned status;
    std::string body;
  };
  // ..%2Fx decodes to ../x, and a file of that name was planted one level up, so its 404 shows a
  // refusal and not a mere absence. %00 puts a NUL into the name. For trace profiles file_uuid
  // must be present, although the planted file is found by trace_id alone.
  const std::vector<Case> cases = {
      {get_identity_matches_handler, "file_hash=h1", 200, R"({"a":1.5,"b":2})"},
      {get_identity_matches_handler, "", 400, "Missing file_hash"},
      {get_identity_matches_handler, "file_hash=nope", 404, "Identity match file not found"},
      {get_identity_matches_handler, "file_hash=..%2Fx", 404, "Identity match file not found"},
      {get_identity_matches_handler, "file_hash=h1%00", 404, "Identity match file not found"},
      {get_identity_matches_handler, "file_hash=bad", 500, "Parse failed: "},
      {get_identity_matches_handler, "file_hash=latin", 500, "Read failed: "},
      {get_identity_matches_handler, "file_hash=dir", 500, "Read failed: Is a directory"},
      {get_trace_profile_file_handler, "file_uuid=u&trace_id=t1", 200, R"([{"x":0,"y":1}])"},
      {get_trace_profile_file_handler, "trace_id=t1", 400, "Missing file_uuid"},
      {get_trace_profile_file_handler, "file_uuid=u", 400, "Missing trace_id"},
      {get_trace_profile_file_handler, "file_uuid=u&trace_id=t2", 404,
       "Trace profile file not found"},
      {get_trace_profile_file_handler, "file_uuid=u&trace_id=t1/..", 404,
       "Trace profile file not found"},
  };
  for (const auto& c : cases) {
    auto res = call(c.handler, "/x?" + c.query);
    EXPECT_EQ(res.status, c.status) << c.query;
    // Error texts may go on with details, so they are matched by prefix; successful bodies are
    // compared in full below.
    EXPECT_THAT(res.body, StartsWith(c.body)) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body);
      EXPECT_EQ(content_type(res), "application/json");
    } else {
      EXPECT_EQ(content_type(res), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace reelkeep

namespace reelkeep {
namespace {

// Runs requests through the gateway and not by calling handlers, because the method check and the
// Allow header belong to the routing.
TEST(MediaRoutes, AnswerGetAndHeadAndRefuseOtherMethods) {
  // Declared before the gateway, so the directory is removed only after the gateway is gone.
  test::TempDir out;
  test::write_file(out.path() / "h.identity_match_round1.json", R"({"b":1,"a":2})");
  test::TestGateway gateway({{"REELKEEP_OUTPUT_DIR", out.str()}, {"REELKEEP_API_KEY", "k"}});
  auto res = gateway.get("/api/v1/identity-matches?file_hash=h");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, R"({"a":2,"b":1})");
  // HEAD gives the status of the GET above with an empty body.
  res = gateway.request("HEAD", "/api/v1/identity-matches?file_hash=h");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, "");
  for (const char* path :
       {"/api/v1/media/frame", "/api/v1/file/thumbnail", "/api/v1/face-thumbnail",
        "/api/v1/file/x/pose", "/api/v1/file/x/appearance", "/api/v1/processor-json",
        "/api/v1/cluster-results", "/api/v1/identity-matches", "/api/v1/trace-profile-file"}) {
    // No query is sent, so the 405 shows that the method is refused before a handler could
    // complain about a missing parameter.
    res = gateway.request("POST", path);
    EXPECT_EQ(res.status, 405u) << path;
    EXPECT_EQ(res.header("Allow"), "GET,HEAD") << path;
  }
  // A query that does not decode.
  res = gateway.get("/api/v1/face-thumbnail?uuid=%FF");
  // %FF decodes to a byte that never occurs in valid UTF-8, and the request is refused with 400.
  EXPECT_EQ(res.status, 400u);
}

}  // namespace
}  // namespace reelkeep
