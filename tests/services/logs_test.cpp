/*
 * Checks the tail parameter on its own and then the log endpoint through a running gateway.
 * SetUp() names the candidate files in the layout, writes a long core log and only then starts the
 * gateway, which gets its layout from the file written at that point. Log files may be created
 * later, as the candidates are looked up on each request.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "proxy/services/endpoints.hpp"
#include "service_fixture.hpp"
#include "support/test_gateway.hpp"

namespace reelkeep::test {
namespace {

using nlohmann::json;

TEST(ServiceLogs, TailParameter) {
  // A missing or unusable value gives 200; a usable one is held within 1 to 5000. 4294967295 still
  // fits 32 bits and is cut to 5000, but 4294967296 does not fit and falls back to 200.
  const std::pair<std::optional<std::string>, std::uint32_t> cases[] = {
      {std::nullopt, 200},  {"10", 10},  {"+10", 10},  {"0", 1},     {"99999", 5000},
      {"5000", 5000},       {"-5", 200}, {"abc", 200}, {"", 200},    {"4294967296", 200},
      {"4294967295", 5000}, {" 5", 200}, {"5x", 200},  {"++5", 200},
  };
  for (const auto& [text, lines] : cases)
    EXPECT_EQ(log_tail_lines(text ? &*text : nullptr), lines) << text.value_or("(none)");
}

class ServiceLogFile : public ::testing::Test {
 protected:
  // Declared before the gateway so that it is destroyed after it: the directory outlives the
  // process using it.
  ServiceFixture fx;
  std::unique_ptr<TestGateway> gw;

  void SetUp() override {
    fx.layout()["logs"] = {
        {"core", {"{home}/missing.log", "{home}/core.log"}},
        {"redis", {"{home}/r1.log", "{home}/r2.log"}},
    };
    std::string text;
    // 6000 lines exceed the 5000 limit, so the cut can be seen, and the CRLF endings show whether
    // carriage returns are removed.
    for (int i = 1; i <= 6000; ++i) text += fmt::format("line {}\r\n", i);
    write_file(fx.home() / "core.log", text);
    gw = std::make_unique<TestGateway>(fx.gateway_env());
  }
  // For requests expected to succeed; the query must already be percent-encoded. Tests of other
  // statuses or of the raw text call the gateway directly.
  json get(std::string_view query) {
    auto r = gw->get(fmt::format("/api/v1/admin/services/log?{}", query));
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body);
  }
};

TEST_F(ServiceLogFile, LastLinesOfTheFirstExistingCandidate) {
  // "api" is another name for "core" and reads the same file.
  auto r = get("name=api&tail=3");
  EXPECT_EQ(r["path"], (fx.home() / "core.log").string());
  EXPECT_EQ(r["exists"], true);
  EXPECT_EQ(r["lines"], json({"line 5998", "line 5999", "line 6000"}));  // no carriage returns
  EXPECT_EQ(get("name=core&tail=0")["lines"], json({"line 6000"}));
  EXPECT_EQ(get("name=core&tail=99999")["lines"].size(), 5000u);
  EXPECT_EQ(get("name=core&tail=-5")["lines"].size(), 200u);
  EXPECT_EQ(get("name=core&tail=abc")["lines"].size(), 200u);
  EXPECT_EQ(get("name=core")["lines"].size(), 200u);

  // r1.log is still missing, so the second candidate is used. A file shorter than the tail gives
  // all its lines.
  write_file(fx.home() / "r2.log", "short\n");
  EXPECT_EQ(get("name=redis&tail=10")["lines"], json({"short"}));
}

TEST_F(ServiceLogFile, FilterIgnoresCase) {
  write_file(fx.home() / "r1.log",
             "INFO up\nerror: disk\nWarn\nAn Error again\nΣΦΑΛΜΑ ΟΔΟΣ\nlast\n");
  EXPECT_EQ(get("name=redis&filter=ERROR")["lines"], json({"error: disk", "An Error again"}));
  // The filter is "σφαλμα" in lower case, so folding ASCII letters alone would not match.
  EXPECT_EQ(get("name=redis&filter=%CF%83%CF%86%CE%B1%CE%BB%CE%BC%CE%B1")["lines"],
            json({"ΣΦΑΛΜΑ ΟΔΟΣ"}));
  // This one ends in the final sigma "ς", which must match the same capital "Σ" as the ordinary
  // "σ".
  EXPECT_EQ(get("name=redis&filter=%CE%BF%CE%B4%CE%BF%CF%82")["lines"], json({"ΣΦΑΛΜΑ ΟΔΟΣ"}));
  auto none = get("name=redis&filter=nothing+like+this");
  // A filter without matches empties the lines but keeps exists true, unlike a missing file.
  EXPECT_EQ(none["exists"], true);
  EXPECT_EQ(none["lines"], json::array());
}

TEST_F(ServiceLogFile, NoFile) {
  // The first candidate is reported, nothing is run.
  auto r = gw->get("/api/v1/admin/services/log?name=redis");
  // Compared as text because parsing would lose the order path, exists, lines.
  EXPECT_EQ(r.body,
            fmt::format(R"({{"path":"{}/r1.log","exists":false,"lines":[]}})", fx.home().string()));
  EXPECT_EQ(gw->get("/api/v1/admin/services/log?name=llama").body,
            R"({"path":"","exists":false,"lines":[]})");
  // The fixture's layout gives no postgres log, so the default applies, under the scratch home.
  auto pg = get("name=pg");
  EXPECT_EQ(pg["path"], (fx.home() / "reelkeep/log/postgresql.error.log").string());
  EXPECT_EQ(pg["exists"], false);
  auto unknown = gw->get("/api/v1/admin/services/log?name=nginx");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.body, "Unknown service: nginx");
}

}  // namespace
}  // namespace reelkeep::test
