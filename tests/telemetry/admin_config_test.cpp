/*
 * Exercises the admin configuration endpoint over HTTP against an in-process gateway, and checks
 * both the answers and the bytes left on disk. The fixture points REELKEEP_ADMIN_CONFIG at a path
 * inside a fresh temporary directory, so each test starts with no file. Tests save with POST, read
 * back with GET, and use slurp() or a direct write where the file itself matters. The last test
 * runs savers and readers in parallel to show that a reader gets one complete document or the
 * other.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace reelkeep::test {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const Headers kJson{{"Content-Type", "application/json"}};

class AdminConfigTest : public ::testing::Test {
 protected:
  // Declaration order matters: file is built from dir, and gw from both. Destruction runs in
  // reverse, so the gateway has stopped before its directory is removed.
  TempDir dir;
  std::filesystem::path file = dir.path() / "nested" / "deeper" / "admin_config.json";
  TestGateway gw{{{"REELKEEP_ADMIN_CONFIG", file.string()}, {"HOME", dir.str()}}};
};

TEST_F(AdminConfigTest, SaveSortsKeysWritesPrettyFileAndReadsBackCompact) {
  auto before = gw.get("/api/v1/admin/config");
  EXPECT_EQ(before.status, 404u);
  EXPECT_TRUE(before.body.starts_with("Config file not found: ")) << before.body;

  auto saved = gw.request("POST", "/api/v1/admin/config", kJson,
                          R"({"zeta":{"y":1,"x":[1.5,2]},"alpha":true})");
  EXPECT_EQ(saved.status, 200u);
  EXPECT_EQ(saved.body, R"({"message":"Config saved","success":true})");
  EXPECT_EQ(saved.header("Content-Type"), "application/json");
  // The parent directories were created; keys sorted, two-space indent, no trailing newline.
  EXPECT_EQ(slurp(file),
            "{\n  \"alpha\": true,\n  \"zeta\": {\n    \"x\": [\n      1.5,\n      2\n    ],\n"
            "    \"y\": 1\n  }\n}");

  auto read = gw.get("/api/v1/admin/config");
  EXPECT_EQ(read.status, 200u);
  EXPECT_EQ(read.body, R"({"alpha":true,"zeta":{"x":[1.5,2],"y":1}})");
}

TEST_F(AdminConfigTest, AnySingleJsonValueIsStored) {
  // The last value is 2^64 - 1, which a double cannot hold exactly, so it comes back unchanged
  // only if integers stay integers.
  for (std::string value :
       {"[1,2,3]", "\"text\"", "-12", "0.1", "true", "null", "18446744073709551615"}) {
    auto saved = gw.request("POST", "/api/v1/admin/config", kJson, value);
    ASSERT_EQ(saved.status, 200u) << value;
    EXPECT_EQ(gw.get("/api/v1/admin/config").body, value);
  }
}

TEST_F(AdminConfigTest, RejectionsLeaveTheFileAlone) {
  ASSERT_EQ(gw.request("POST", "/api/v1/admin/config", kJson, R"({"keep":1})").status, 200u);
  struct Case {
    Headers headers;
    std::string body;
    unsigned status;
    std::string prefix;
  } cases[] = {
      {{}, R"({"a":1})", 415, "Expected request with `Content-Type: application/json`"},
      {{{"Content-Type", "text/plain"}}, R"({"a":1})", 415, "Expected request with"},
      {kJson, R"({"a":)", 400, "Failed to parse the request body as JSON: "},
      {kJson, R"({"a":1} x)", 400, "Failed to parse the request body as JSON: "},
      // Well-formed, but beyond what a double holds.
      {kJson, R"({"a":1e999})", 400,
       "Failed to parse the request body as JSON: number overflow parsing '1e999'"},
  };
  for (const auto& c : cases) {
    auto r = gw.request("POST", "/api/v1/admin/config", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.prefix)) << r.body;
  }
  // "+json" types and parameters are JSON too.
  EXPECT_EQ(gw.request("POST", "/api/v1/admin/config",
                       {{"Content-Type", "application/vnd.api+json; charset=utf-8"}}, "[]")
                .status,
            200u);
  EXPECT_EQ(slurp(file), "[]");
}

TEST_F(AdminConfigTest, HandEditedInvalidFileGives500ThenSaveRepairsIt) {
  std::filesystem::create_directories(file.parent_path());
  for (const char* text : {"{not json", R"({"a":-1e999})"}) {
    // The temporary stream truncates the old text and closes at the end of the statement, so the
    // whole text is on disk before the request goes out.
    std::ofstream(file) << text;
    auto r = gw.get("/api/v1/admin/config");
    EXPECT_EQ(r.status, 500u) << text;
    EXPECT_TRUE(r.body.starts_with("Parse failed: ")) << r.body;
  }
  ASSERT_EQ(gw.request("POST", "/api/v1/admin/config", kJson, "{}").status, 200u);
  EXPECT_EQ(gw.get("/api/v1/admin/config").body, "{}");
}

TEST_F(AdminConfigTest, ConcurrentSavesNeverLeaveAMixedFile) {
  auto big = [](char c) {
    nlohmann::json j;
    // The padded keys are already in sorted order and dump() is compact, so a saved document reads
    // back byte for byte and the readers can compare plain strings.
    for (int i = 0; i < 2000; ++i) j[fmt::format("key{:05}", i)] = std::string(40, c);
    return j.dump();
  };
  const std::string a = big('a'), b = big('b');
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Threads 0 and 1 save a and b, while 2 and 3 read. A read that comes before the first
        // save gets 404, so bodies are compared only on 200.
        if (t < 2) {
          if (gw.request("POST", "/api/v1/admin/config", kJson, t == 0 ? a : b).status != 200)
            ++bad;
        } else {
          auto r = gw.get("/api/v1/admin/config");
          if (r.status == 200 && r.body != a && r.body != b) ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  auto last = slurp(file);
  EXPECT_TRUE(nlohmann::json::parse(last) == nlohmann::json::parse(a) ||
              nlohmann::json::parse(last) == nlohmann::json::parse(b));
  // No temporary files are left behind.
  int entries = 0;
  // Counts what is in the directory; the configuration file alone makes 1.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(file.parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace reelkeep::test
