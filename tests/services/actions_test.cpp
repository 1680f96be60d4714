#include "proxy/services/actions.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "proxy/runtime/child_process.hpp"
#include "proxy/runtime/config.hpp"
#include "proxy/runtime/log.hpp"
#include "proxy/services/probes.hpp"
#include "proxy/services/text.hpp"
#include "service_fixture.hpp"
#include "support/run_coro.hpp"
#include "support/test_gateway.hpp"

namespace reelkeep::test {
namespace {

using namespace std::chrono_literals;

constexpr ActionTiming FAST{std::chrono::milliseconds(20)};

std::string dump(const ServiceActionResult& r) {
  return to_json(r).dump();
}

class ServiceActions : public ::testing::Test {
 protected:
  // An action answered at once may still run on the pool (a stop of the gateway); it reads the
  // environment the fixture restores, so it ends first.
  ~ServiceActions() override { wait_for_blocking_tasks(std::chrono::seconds(10)); }

  ServiceFixture fx;
  ServiceLayout layout = fx.service_layout();
  ScopedEnv env{{{"HOME", fx.home().string()}}};

  ServiceActionResult start(std::string key, std::uint16_t port, std::string label) {
    return run_coro(px_service_start(layout, std::move(key), port, std::move(label), FAST));
  }
  ServiceActionResult stop(std::string key, std::uint16_t port, std::string label) {
    return run_coro(px_service_stop(layout, std::move(key), port, std::move(label), FAST));
  }
  std::string uid = ServiceFixture::uid();
};

TEST_F(ServiceActions, StartOfALoadedJobRestartsIt) {
  ListenerProcess redis(6379);
  fx.launchctl("list", "-\t0\tcom.other\n4242\t0\tcom.reelkeep.redis\n");
  for (std::string message : {"Bootstrap failed: 5: Input/output error", "service already loaded",
                              "Operation In Progress"}) {
    fx.launchctl("bootstrap", "", message + "\n", 5);
    EXPECT_EQ(dump(start("redis", 6379, "com.reelkeep.redis")),
              R"({"result":"started","pid":4242})");
  }
  const auto calls = fx.launchctl_calls();
  EXPECT_NE(calls.find(fmt::format("bootstrap gui/{} {}/Agents/com.reelkeep.redis.plist", uid,
                                   fx.home().string())),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find(fmt::format("kickstart -k gui/{}/com.reelkeep.redis", uid)),
            std::string::npos);
  // launchd shows the job, so the process on the port was left alone.
  EXPECT_TRUE(redis.alive());
}

TEST_F(ServiceActions, StartFailures) {
  fx.launchctl("list", "");
  fx.launchctl("bootstrap", "", "Bootstrap failed: 113: input/output error\n", 113);
  EXPECT_EQ(
      dump(start("core", 0, "com.reelkeep.server")),
      R"({"result":"failed","error":"bootstrap: Bootstrap failed: 113: input/output error"})");
  fx.launchctl("bootstrap", "", "Already loaded\n", 5);
  fx.launchctl("kickstart", "", "Operation not permitted\n", 1);
  EXPECT_EQ(dump(start("core", 0, "com.reelkeep.server")),
            R"({"result":"failed","error":"kickstart: Operation not permitted"})");
  EXPECT_EQ(dump(run_coro(px_service_start(layout, "x", 1, std::nullopt, FAST))),
            R"({"result":"unsupported","error":"No launchd label configured"})");

  fx.remove_launchctl();
  const auto missing = start("core", 0, "com.reelkeep.server");
  EXPECT_EQ(missing.result, "failed");
  EXPECT_EQ(missing.error->rfind("bootstrap: ", 0), 0u) << *missing.error;
}

TEST_F(ServiceActions, StrayProcessOnThePortIsKilledBeforeBootstrap) {
  ListenerProcess stray(3002);
  fx.launchctl("list", fmt::format("{}\t0\tcom.something.else\n", stray.pid()));
  testing::internal::CaptureStderr();
  const auto result = start("core", 3002, "com.reelkeep.server");
  flush_log();
  const auto log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dump(result), R"({"result":"started"})");  // the wait ran out; launchd shows no pid
  EXPECT_TRUE(stray.ended_within(2s));
  EXPECT_NE(log.find("[proxy:service] start core → com.reelkeep.server"), std::string::npos);
  EXPECT_NE(log.find(fmt::format("[proxy:service] killing stray PID {} on port 3002", stray.pid())),
            std::string::npos)
      << log;
  EXPECT_NE(fx.launchctl_calls().find("bootstrap"), std::string::npos);
  EXPECT_NE(fx.standin_calls().find(fmt::format("kill {}\n", stray.pid())), std::string::npos)
      << fx.standin_calls();
}

TEST_F(ServiceActions, ProcessOfTheJobItselfIsNotAStray) {
  ListenerProcess own(3002);
  // launchd lists the process under the service's label but, for this test, not by label first.
  fx.launchctl("list", fmt::format("{}\t0\tcom.reelkeep.server\n", own.pid()));
  EXPECT_EQ(dump(start("core", 3002, "com.reelkeep.server")),
            fmt::format(R"({{"result":"started","pid":{}}})", own.pid()));
  EXPECT_TRUE(own.alive());
}

TEST_F(ServiceActions, WorkerStartWaitsForLaunchdWithoutAPort) {
  fx.launchctl("list", "");
  // The job shows up in launchd's list once bootstrapped.
  write_file(fx.path("launchctl/bootstrap.run"),
             "printf '9\\t0\\tcom.reelkeep.worker\\n' > \"$d/list.out\"\n");
  EXPECT_EQ(dump(start("worker", 0, "com.reelkeep.worker")), R"({"result":"started","pid":9})");
}

TEST_F(ServiceActions, StopOutcomes) {
  struct Case {
    int code;
    std::string err;
    std::string answer;
  };
  const Case cases[] = {
      {0, "", R"({"result":"stopped"})"},
      {3, "Boot-out failed: 3: No such process\n", R"({"result":"stopped"})"},
      {113, "Could not find service \"com.reelkeep.redis\" in domain\n", R"({"result":"stopped"})"},
      {5, "service NOT CURRENTLY loaded\n", R"({"result":"stopped"})"},
      {2, "no such file or directory\n", R"({"result":"stopped"})"},
      {1, "Boot-out failed: 1: Operation not permitted\n",
       R"({"result":"failed","error":"bootout: Boot-out failed: 1: Operation not permitted"})"},
  };
  for (const auto& c : cases) {
    fx.launchctl("bootout", "", c.err, c.code);
    EXPECT_EQ(dump(stop("redis", 6379, "com.reelkeep.redis")), c.answer) << c.err;
  }
  EXPECT_NE(fx.launchctl_calls().find(fmt::format("bootout gui/{}/com.reelkeep.redis", uid)),
            std::string::npos);

  // A launchctl that cannot be started stops nothing.
  fx.remove_launchctl();
  for (auto [key, port, label] : {std::tuple{"redis", 6379, "com.reelkeep.redis"},
                                  std::tuple{"postgres", 5432, "com.reelkeep.postgresql"}}) {
    const auto r = stop(key, static_cast<std::uint16_t>(port), label);
    EXPECT_EQ(r.result, "failed") << key;
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->rfind("bootout: ", 0), 0u) << *r.error;
  }
}

TEST_F(ServiceActions, StopOfTheEngineKillsWhatHoldsItsPort) {
  fx.launchctl("bootout", "", "Boot-out failed: 37: Operation already in progress\n", 37);
  // Refused with nothing on the port: nothing was stopped.
  EXPECT_EQ(
      dump(stop("gde", 8082, "com.reelkeep.glyphdenengine")),
      R"({"result":"failed","error":"bootout: Boot-out failed: 37: Operation already in progress"})");
  ListenerProcess engine(8082);
  EXPECT_EQ(dump(stop("gde", 8082, "com.reelkeep.glyphdenengine")), R"({"result":"stopped"})");
  EXPECT_TRUE(engine.ended_within(2s));
  // Another key with the same message fails.
  EXPECT_EQ(stop("qdrant", 6333, "com.reelkeep.qdrant").result, "failed");
}

TEST_F(ServiceActions, StopOfPostgresInterruptsTheServer) {
  fx.launchctl("bootout", "", "whatever launchctl says\n", 9);
  // Nothing of the test's on the port nor by name: a server of the machine's own stays unseen.
  EXPECT_EQ(dump(stop("postgres", 5432, "com.reelkeep.postgresql")), R"({"result":"stopped"})");
  EXPECT_EQ(fx.standin_calls(), "lsof -ti :5432 -sTCP:LISTEN\npgrep -f bin/[p]ostgres -D\n");
  ListenerProcess server(5432);
  EXPECT_EQ(dump(stop("postgres", 5432, "com.reelkeep.postgresql")), R"({"result":"stopped"})");
  EXPECT_TRUE(server.ended_within(2s));
  EXPECT_NE(fx.standin_calls().find(
                fmt::format("kill -INT {}\nkill -0 {}\n", server.pid(), server.pid())),
            std::string::npos)
      << fx.standin_calls();
}

TEST_F(ServiceActions, StopOfTheGatewayAnswersAtOnce) {
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(dump(stop("proxy", 8888, "com.reelkeep.proxy")), R"({"result":"stopped"})");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 900ms);
  EXPECT_EQ(fx.launchctl_calls().find("bootout"), std::string::npos);
  // About a second later the job is booted out, by the layout's launchctl.
  const auto want = fmt::format("bootout gui/{}/com.reelkeep.proxy\n", uid);
  while (fx.launchctl_calls().find(want) == std::string::npos &&
         std::chrono::steady_clock::now() - begin < 5s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(fx.launchctl_calls().find(want), std::string::npos) << fx.launchctl_calls();
}

// A test run acts on nothing of the machine's own: every program of service control that acts
// (launchctl, kill) or finds processes to act on (lsof, pgrep), and the shell that runs them, is
// the fixture's stand-in wherever the gateway looks for it, and the kill the probes' shell runs
// refuses a process that is not the test's.
TEST_F(ServiceActions, EveryProgramThatActsIsAStandIn) {
  for (const char* program : {"launchctl", "kill", "lsof", "pgrep", "sh"}) {
    const auto standin = fx.path("fakebin").string() + "/" + program;
    EXPECT_EQ(run_coro(px_which(layout, program)), standin);  // the probes' search path
    EXPECT_EQ(find_program(program, std::nullopt), standin);  // the gateway's own PATH
  }
  EXPECT_EQ(layout.self_stop_launchctl, fx.path("fakebin/launchctl").string());
  EXPECT_EQ(run_coro(px_sh(layout, "kill -0 1 && echo signalled || echo refused")), "refused");
  EXPECT_EQ(fx.refused_kills(), "kill -0 1\n");
}

TEST(ServiceEndpoints, BodyAndNameChecks) {
  ServiceFixture fx;
  TestGateway gw(fx.gateway_env());
  const Headers json = {{"Content-Type", "application/json"}};
  auto no_type = gw.request("POST", "/api/v2/service/start", {}, R"({"name":"redis"})");
  EXPECT_EQ(no_type.status, 415u);
  auto bad = gw.request("POST", "/api/v2/service/start", json, "{");
  EXPECT_EQ(bad.status, 400u);
  auto missing = gw.request("POST", "/api/v2/service/stop", json, R"({"other":1})");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_NE(missing.body.find("name"), std::string::npos);
  auto wrong = gw.request("POST", "/api/v2/service/stop", json, R"({"name":5})");
  EXPECT_EQ(wrong.status, 422u);
  auto unknown = gw.request("POST", "/api/v2/service/stop", json, R"({"name":"Post Gres X"})");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.body, "Unknown service: Post Gres X");

  fx.launchctl("bootout", "", "Could not find service\n", 113);
  auto stopped = gw.request("POST", "/api/v2/service/stop", json, R"({"name":"Q Drant"})");
  EXPECT_EQ(stopped.status, 200u);
  EXPECT_EQ(stopped.header("Content-Type"), "application/json");
  EXPECT_EQ(stopped.body, R"({"result":"stopped"})");

  ListenerProcess redis(6379);
  fx.launchctl("list", "31\t0\tcom.reelkeep.redis\n");
  auto started = gw.request("POST", "/api/v2/service/start", json, R"({"name":"REDIS"})");
  EXPECT_EQ(started.body, R"({"result":"started","pid":31})");
}

TEST(ServiceEndpoints, OneServiceAtATimeOthersSideBySide) {
  ServiceFixture fx;
  TestGateway gw(fx.gateway_env());
  // Each bootout records when it begins and ends (with the label's last word) and takes a second.
  write_file(fx.path("launchctl/bootout.run"),
             "echo \"begin ${2##*.}\" >> \"$d/order\"; sleep 1; "
             "echo \"end ${2##*.}\" >> \"$d/order\"\n");
  auto stop_all = [&](std::vector<std::string> names) {
    std::filesystem::remove(fx.path("launchctl/order"));
    std::vector<std::thread> clients;
    for (const auto& name : names) {
      clients.emplace_back([&gw, name] {
        auto r = gw.request("POST", "/api/v2/service/stop", {{"Content-Type", "application/json"}},
                            fmt::format(R"({{"name":"{}"}})", name));
        EXPECT_EQ(r.body, R"({"result":"stopped"})");
      });
    }
    for (auto& c : clients) c.join();
    return read_text(fx.path("launchctl/order"));
  };
  EXPECT_EQ(stop_all({"redis", "Redis", "REDIS"}),
            "begin redis\nend redis\nbegin redis\nend redis\nbegin redis\nend redis\n");
  const auto both = split_lines(stop_all({"redis", "qdrant"}));
  ASSERT_EQ(both.size(), 4u);
  EXPECT_EQ(both[0].substr(0, 5), "begin");
  EXPECT_EQ(both[1].substr(0, 5), "begin");  // the second began before the first ended
}

}  // namespace
}  // namespace reelkeep::test
