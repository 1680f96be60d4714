#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/test_gateway.hpp"

namespace reelkeep::test {
namespace {

using nlohmann::json;

class ServiceStatus : public ::testing::Test {
 protected:
  ServiceFixture fx;
  // Declared after fx, so it is destroyed first: the gateway goes before the fixture whose
  // environment it was given.
  std::unique_ptr<TestGateway> gw;

  // With an empty listing no pid has a label, so a running service counts as standalone until a
  // test writes other output.
  void SetUp() override { fx.launchctl("list", ""); }
  // The name goes into the query unescaped, so callers pass it already encoded, as in "Core+API".
  json status(std::string_view name) {
    if (!gw) gw = std::make_unique<TestGateway>(fx.gateway_env());
    auto r = gw->get(fmt::format("/api/v1/admin/services/status?name={}", name));
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    return json::parse(r.body);
  }
};

// An absent name gives the same message as an unknown one, with nothing after the colon. The
// message shows the decoded name (%20 became a space), while %FF, which is not valid UTF-8, fails
// earlier with a text of its own.
TEST_F(ServiceStatus, UnknownOrMissingName) {
  gw = std::make_unique<TestGateway>(fx.gateway_env());
  auto missing = gw->get("/api/v1/admin/services/status");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.body, "Unknown service: ");
  auto unknown = gw->get("/api/v1/admin/services/status?name=My%20Sql");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.body, "Unknown service: My Sql");
  auto undecodable = gw->get("/api/v1/admin/services/status?name=%FF");
  EXPECT_EQ(undecodable.status, 400u);
  EXPECT_EQ(undecodable.body, "Invalid query string");
}

TEST_F(ServiceStatus, StoppedServiceInDeclaredOrder) {
  gw = std::make_unique<TestGateway>(fx.gateway_env());
  auto r = gw->get("/api/v1/admin/services/status?name=redis");
  // Compared as raw text because json::parse sorts the members by name and would lose the declared
  // order.
  EXPECT_EQ(r.body,
            R"({"name":"redis","running":false,"pid":null,"port":6379,"managed_by":"stopped",)"
            R"("healthy":null,"detail":null})");
  // The plus is read as a space, and the answer carries the key "core" rather than the alias asked
  // for.
  auto core = status("Core+API");
  EXPECT_EQ(core["name"], "core");
  EXPECT_EQ(core["port"], 3002);
}

TEST_F(ServiceStatus, StandaloneAndLaunchdManagedListeners) {
  ListenerProcess embedding(11436);
  auto standalone = status("emb");
  EXPECT_EQ(standalone["running"], true);
  EXPECT_EQ(standalone["pid"], embedding.pid());
  EXPECT_EQ(standalone["managed_by"], "standalone");
  EXPECT_EQ(standalone["healthy"], nullptr);  // no health check for the embedding server
  EXPECT_EQ(standalone["detail"], "sleep 120");

  // The label launchd lists for the process, whichever it is.
  fx.launchctl("list",
               fmt::format("PID\tStatus\tLabel\n{}\t0\tcom.example.other\n", embedding.pid()));
  EXPECT_EQ(status("embedding")["managed_by"], "launchd:com.example.other");
}

TEST_F(ServiceStatus, HttpHealthChecks) {
  FakeUpstream core(3002);
  // 204 has no body and still counts as healthy, so the check does not insist on 200.
  core.respond([](const RecordedRequest&) { return FakeResponse{204, {}, "", {}, {}}; });
  auto healthy = status("core");
  EXPECT_EQ(healthy["healthy"], true);
  EXPECT_EQ(healthy["managed_by"], "standalone");
  EXPECT_EQ(core.requests().at(0).target, "/api/v1/health");

  core.respond([](const RecordedRequest&) { return FakeResponse{503, {}, "down", {}, {}}; });
  // An answer with an error status is false; null is kept for a probe that got no answer.
  EXPECT_EQ(status("core")["healthy"], false);

  // A listener that never answers: null after three seconds, still running.
  ListenerProcess silent(6333);
  const auto begin = std::chrono::steady_clock::now();
  auto qdrant = status("qdrant");
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(qdrant["running"], true);
  EXPECT_EQ(qdrant["healthy"], nullptr);
  // The probe's own limit, not a longer one (a whole status under the sanitizers on a busy
  // machine has taken nearly 9 s).
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(15000));
}

TEST_F(ServiceStatus, ToolHealthChecks) {
  // These hold the ports so that both services count as running; the health values below come from
  // the tools.
  ListenerProcess redis(6379), postgres(5432);
  // Without the tools: null.
  EXPECT_EQ(status("redis")["healthy"], nullptr);
  EXPECT_EQ(status("pg")["healthy"], nullptr);

  write_script(fx.path("redis-cli"), "[ \"$1\" = ping ] && echo PONG\n");
  // The script saves its arguments beside itself as pg_isready.args, so the exact command line can
  // be checked afterwards.
  write_script(fx.path("pg_isready"), "echo \"$*\" > \"$0.args\"\nexit 2\n");
  EXPECT_EQ(status("redis")["healthy"], true);
  EXPECT_EQ(status("postgres")["healthy"], false);
  EXPECT_EQ(read_text(fx.path("pg_isready.args")), "-q -h 127.0.0.1 -p 5432\n");

  // This script exits with 0 yet redis is unhealthy: its output decides. For postgres the exit
  // status decides, 2 above and 0 here.
  write_script(fx.path("redis-cli"), "echo LOADING\n");
  write_script(fx.path("pg_isready"), "exit 0\n");
  EXPECT_EQ(status("redis")["healthy"], false);
  EXPECT_EQ(status("postgres")["healthy"], true);
}

TEST_F(ServiceStatus, SlowProbesDoNotHoldTheLoop) {
  ListenerProcess redis(6379);
  write_file(fx.path("launchctl/list.run"), "sleep 2\n");
  // Made before the threads start, because status() creates the gateway without a lock and six
  // threads would race to do it.
  gw = std::make_unique<TestGateway>(fx.gateway_env());
  std::vector<std::thread> slow;
  for (int i = 0; i < 6; ++i) slow.emplace_back([&] { status("redis"); });
  // Gives the six requests time to reach their probes before the loop is measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(gw->get("/health").status, 200u);
  // The limit lies below the two seconds of one launchctl call, so a loop waiting on even one
  // probe would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));
  for (auto& t : slow) t.join();
}

// The worker has no port, so it is found by a process pattern and reports port 0 even while
// running. The expected text lists the members alphabetically because dump() works on the parsed
// object.
TEST_F(ServiceStatus, Worker) {
  // Nothing but the probe itself holds the pattern: stopped.
  EXPECT_EQ(status("worker").dump(),
            R"({"detail":null,"healthy":null,"managed_by":"stopped","name":"worker",)"
            R"("pid":null,"port":0,"running":false})");
  WorkerStandIn worker;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto running = status("worker");
  EXPECT_EQ(running["running"], true);
  EXPECT_EQ(running["pid"], worker.pid());
  EXPECT_EQ(running["managed_by"], "standalone");
  EXPECT_EQ(running["port"], 0);
  EXPECT_EQ(running["detail"], nullptr);
}

}  // namespace
}  // namespace reelkeep::test
