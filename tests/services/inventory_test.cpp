#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service_fixture.hpp"
#include "support/test_gateway.hpp"

namespace reelkeep::test {
namespace {

using nlohmann::json;

// Returns a copy of the first row with this key, or a JSON null. Indexing that temporary null with
// a text yields null again, so a missing row fails the comparison instead of throwing.
json find_row(const json& list, std::string_view key) {
  for (const auto& row : list)
    if (row["key"] == key) return row;
  return nullptr;
}

TEST(PipelineTools, RowsOfToolsServicesAndWorker) {
  ServiceFixture fx;
  // The version goes to standard error and another line to standard output: the row must take the
  // first line of both streams together.
  write_script(fx.path("fakebin/ffprobe"), "echo 'ffprobe version 9.1' >&2\necho second\n");
  // Only the last of the four shot_splitter candidates is created below, so its path in the row
  // shows that the search goes through the whole list.
  fx.layout()["tools"] = {
      {"shot_splitter", {"{home}/a/shot", "{home}/b/shot", "{home}/c/shot", "{home}/d/shot"}},
      {"track_keeper", {"{home}/track_keeper"}}};
  // Empty files are enough: these rows become available by existence, and their version texts
  // cannot come from running them.
  write_file(fx.home() / "d/shot", "");
  write_file(fx.home() / "track_keeper", "");
  ListenerProcess postgres(5432);
  WorkerStandIn worker;
  TestGateway gw(fx.gateway_env());

  auto r = gw.get("/api/v1/admin/pipeline-tools");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Checked on the raw text, before parsing: json sorts its keys, so a dump of the parsed document
  // could not show the order the gateway sent.
  EXPECT_EQ(r.body.rfind(R"({"asr":[{"available":false,"category":"asr","detail":)", 0), 0u)
      << r.body;
  const auto doc = json::parse(r.body);
  ASSERT_EQ(doc["cli"].size(), 7u);
  EXPECT_EQ(doc["asr"].size(), 3u);
  EXPECT_EQ(doc["face"].size(), 4u);
  EXPECT_EQ(doc["services"].size(), 5u);

  // The J delimiter is needed because the detail ends in `)"`, which would close a plain raw
  // string. The fixture's search path has no ffmpeg, so the path is empty.
  EXPECT_EQ(
      doc["cli"][0].dump(),
      R"J({"available":false,"category":"cli","detail":"影片剪接/截幀 (CUT)","key":"ffmpeg",)J"
      R"("name":"FFmpeg","path":"","version":"not found"})");
  EXPECT_EQ(find_row(doc["cli"], "ffprobe")["path"], fx.path("fakebin/ffprobe").string());
  EXPECT_EQ(find_row(doc["cli"], "ffprobe")["version"], "ffprobe version 9.1");
  // The fixture puts no python3 on the search path, yet the name is expected to carry 3.11.
  EXPECT_EQ(find_row(doc["cli"], "python3")["name"], "Python 3.11");

  EXPECT_EQ(find_row(doc["cli"], "shot_splitter").dump(),
            fmt::format(R"J({{"available":true,"category":"cli","detail":"場景偵測 (Scene VLM)",)J"
                        R"J("key":"shot_splitter","name":"Shot Splitter (ANE)","path":"{}",)J"
                        R"("version":"Apple Vision / ANE"}})",
                        (fx.home() / "d/shot").string()));
  // portrait_finder has a row in two groups: when the program is missing, the cli row has an empty
  // path while the face row below keeps its fixed one.
  EXPECT_EQ(find_row(doc["cli"], "portrait_finder")["path"], "");
  EXPECT_EQ(find_row(doc["asr"], "talk_transcriber_plus")["detail"], "語音辨識 + 語者分離");
  EXPECT_EQ(doc["asr"][0]["version"], "not found");

  // Face rows show their fixed path whether or not the program is there: by default one in
  // the home directory of whoever runs the gateway.
  EXPECT_EQ(doc["face"][0].dump(),
            fmt::format(R"({{"available":false,"category":"face","detail":"臉部偵測 — 輸出 bbox",)"
                        R"("key":"portrait_finder","name":"portrait_finder",)"
                        R"("path":"{}/reelkeep_core/tools/cli/vision/out/release/portrait_finder",)"
                        R"("version":"not found"}})",
                        fx.home().string()));
  EXPECT_EQ(find_row(doc["face"], "portrait_embedder")["detail"], "bbox 取圖 → 向量化 → Qdrant");
  const auto track = find_row(doc["face"], "track_keeper");
  EXPECT_EQ(track["available"], true);
  EXPECT_EQ(track["version"], "native trace store");

  // PostgreSQL without its check tool: available through the listener.
  EXPECT_EQ(doc["services"][0].dump(),
            fmt::format(R"({{"available":true,"category":"service","detail":"主資料庫",)"
                        R"("key":"postgres","name":"PostgreSQL","path":"port 5432",)"
                        R"("version":"PID {}"}})",
                        postgres.pid()));
  // Neither a listener on 6379 nor a redis-cli script exists in this test, so both ways of finding
  // Redis fail.
  EXPECT_EQ(doc["services"][1].dump(),
            R"({"available":false,"category":"service","detail":"快取 / Queue","key":"redis",)"
            R"("name":"Redis","path":"port 6379","version":"not running"})");
  EXPECT_EQ(doc["services"][4]["path"], "port 8080");
  EXPECT_EQ(doc["services"][4]["name"], "GDE (llama-server)");

  const auto w = doc["worker"];
  EXPECT_EQ(w["available"], true);
  EXPECT_EQ(w["version"], fmt::format("PID {}", worker.pid()));
  // Nothing was written at this path: the row shows the layout's worker_path with the home
  // directory filled in, while availability follows the process.
  EXPECT_EQ(w["path"], (fx.home() / "bin/reelkeep").string());
  // Only the prefix is compared, since the figures after it change from run to run.
  EXPECT_EQ(w["detail"].get<std::string>().rfind("CPU/mem/time: ", 0), 0u) << w["detail"];
}

TEST(PipelineTools, HealthProbesAndTheStoppedWorker) {
  ServiceFixture fx;
  // Answers PONG to exactly these arguments and is silent otherwise, so an available Redis row
  // also proves the command line that was used.
  write_script(fx.path("redis-cli"), "[ \"$1 $2 $3\" = '-p 6379 PING' ] && echo PONG\n");
  write_script(fx.path("pg_isready"), "echo '127.0.0.1:5432 - accepting connections'\n");
  // Services that accept connections but never answer: the curl probes run side by side.
  ListenerProcess qdrant(6333), embedding(11436), engine(8080);
  TestGateway gw(fx.gateway_env());
  const auto begin = std::chrono::steady_clock::now();
  auto r = gw.get("/api/v1/admin/pipeline-tools");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - begin);
  std::printf("inventory with three silent services: %lld ms\n",
              static_cast<long long>(took.count()));
  // Three probes of about 3 s each take 9 s in sequence and about 3 s together; 6 s lies between,
  // with room for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(6000));  // one after the other: 9 s
  const auto doc = json::parse(r.body);
  // Healthy without a listener (the check tools answer), available with a listener alone.
  EXPECT_EQ(doc["services"][0]["available"], true);
  // The version tells of the port's owner, not of the health check, so an available row can still
  // say "not running".
  EXPECT_EQ(doc["services"][0]["version"], "not running");
  EXPECT_EQ(doc["services"][1]["available"], true);
  for (int i : {2, 3, 4}) {
    EXPECT_EQ(doc["services"][i]["available"], true) << i;
    EXPECT_EQ(doc["services"][i]["version"].get<std::string>().rfind("PID ", 0), 0u);
  }
  // No WorkerStandIn runs here, and the fixture's pgrep drops processes that do not descend from
  // this test program, so a worker installed on the machine cannot turn up.
  EXPECT_EQ(doc["worker"].dump(),
            fmt::format(R"({{"available":false,"category":"worker","detail":"not running",)"
                        R"("key":"worker","name":"Pipeline Worker","path":"{}",)"
                        R"("version":"not running"}})",
                        (fx.home() / "bin/reelkeep").string()));
}

}  // namespace
}  // namespace reelkeep::test
