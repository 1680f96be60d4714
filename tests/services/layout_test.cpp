/*
 * Checks how the layout, the table of paths and programs used by service control, is built: the
 * defaults, a JSON text laid over them, and a file on disk. A parse gives back a layout together
 * with an optional error and a list of unknown names. An error leaves the defaults in force,
 * whereas unknown names are noted and the rest is applied. Paths keep their {home} mark through
 * parsing; expand_home() fills it in later.
 */
#include "proxy/services/layout.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace reelkeep {
namespace {

// The defaults are spelled out literally, so a change to one of them must be repeated here.
TEST(Layout, DefaultsDescribeTheStandardInstallation) {
  const auto& l = default_layout();
  EXPECT_EQ(l.search_path,
            "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  // The first candidate matters most, because a log request reports it when none of the files
  // exists.
  EXPECT_EQ(l.log_candidates("postgres").front(), "{home}/reelkeep/log/postgresql.error.log");
  EXPECT_EQ(l.log_candidates("worker").front(), "{home}/reelkeep_core/logs/worker_3002.log");
  // No default log is known for this service, which gives an empty list rather than an error.
  EXPECT_TRUE(l.log_candidates("llama").empty());
  EXPECT_EQ(l.tool_candidates("shot_splitter").size(), 4u);
  EXPECT_EQ(l.tools.size(), 10u);
  // The product's own pieces are found under the home directory of whoever runs the gateway.
  EXPECT_EQ(l.worker_path, "{home}/reelkeep/bin/reelkeep");
  EXPECT_EQ(l.inventory_pg_isready, "{home}/pgsql/18.3/bin/pg_isready");
  EXPECT_EQ(l.redis_cli, (std::vector<std::string>{"/opt/homebrew/bin/redis-cli",
                                                   "{home}/opt_pgsql/bin/redis-cli"}));
  EXPECT_EQ(l.tool_candidates("portrait_finder"),
            std::vector<std::string>{
                "{home}/reelkeep_core/tools/cli/vision/out/release/portrait_finder"});
  EXPECT_EQ(l.tool_candidates("look_profiler"),
            std::vector<std::string>{
                "{home}/reelkeep_core/tools/cli/native/build/release/look_profiler"});
  // Vector equality checks the order too. Candidates are tried from the front, so a copy under bin
  // hides those in the build directories.
  EXPECT_EQ(l.tool_candidates("shot_splitter"),
            (std::vector<std::string>{
                "{home}/reelkeep/bin/shot_splitter",
                "{home}/reelkeep/tools/cli/vision/out/release/shot_splitter",
                "{home}/reelkeep_core/tools/cli/vision/out/release/shot_splitter",
                "{home}/reelkeep_core/scripts/vision_processors/out/release/shot_split"}));
  // No default names one particular machine's user.
  std::vector<std::string> every{l.worker_path, l.inventory_pg_isready, l.launch_agents_dir};
  // Gathers the paths of both maps and the lists below. search_path and self_stop_launchctl are
  // left out, since each is compared in full in this test.
  for (const auto* lists : {&l.logs, &l.tools})
    for (const auto& [key, paths] : *lists) every.insert(every.end(), paths.begin(), paths.end());
  every.insert(every.end(), l.redis_cli.begin(), l.redis_cli.end());
  every.insert(every.end(), l.pg_isready.begin(), l.pg_isready.end());
  for (const auto& path : every) EXPECT_FALSE(path.starts_with("/Users/")) << path;
  EXPECT_EQ(l.self_stop_launchctl, "/bin/launchctl");
  // Each mark is replaced and the slashes are left as they are: "/h", "/a/" and "/h" join to
  // "/h/a//h".
  EXPECT_EQ(expand_home("{home}/a/{home}", "/h"), "/h/a//h");
  // An empty home is put in like any other text, which leaves a path at the root.
  EXPECT_EQ(expand_home("{home}/x", ""), "/x");
}

TEST(Layout, MembersGivenReplaceTheirDefaultsOnly) {
  // Covers the three shapes a member can have: a text, a list and an object of lists. An empty
  // list is a value of its own and clears the default.
  auto load = parse_layout(R"({
    "search_path": "/fake:/bin",
    "redis_cli": [],
    "logs": {"core": ["/var/core.log"]},
    "tools": {"look_profiler": ["/a", "/b"]},
    "worker_path": "{home}/w",
    "self_stop_launchctl": "{home}/bin/launchctl",
    "unknown": 1
  })");
  // The message is evaluated only when the assertion fails, so an empty error is not dereferenced.
  ASSERT_FALSE(load.error) << *load.error;
  const auto& l = load.layout;
  EXPECT_EQ(l.search_path, "/fake:/bin");
  EXPECT_TRUE(l.redis_cli.empty());
  EXPECT_EQ(l.log_candidates("core"), std::vector<std::string>{"/var/core.log"});
  // Objects merge key by key: giving "core" leaves the other services' log lists alone.
  EXPECT_EQ(l.log_candidates("redis"), default_layout().log_candidates("redis"));
  EXPECT_EQ(l.tool_candidates("look_profiler"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(l.worker_path, "{home}/w");
  EXPECT_EQ(l.self_stop_launchctl, "{home}/bin/launchctl");
  EXPECT_EQ(l.pg_isready, default_layout().pg_isready);
}

TEST(Layout, MalformedFilesAreRefusedWithTheirReason) {
  // Each text is paired with a part of the message expected for it. A null counts as a wrong type,
  // not as a member left out, and a fault inside "logs" is reported with its dotted name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[1]", "not a JSON object"},
      {"{", "not valid JSON"},
      {R"({"search_path": 1})", "\"search_path\" is not a text"},
      {R"({"redis_cli": "/x"})", "\"redis_cli\" is not a list of paths"},
      {R"({"pg_isready": ["/x", 2]})", "\"pg_isready\" is not a list of paths"},
      {R"({"logs": []})", "\"logs\" is not an object of path lists"},
      {R"({"logs": {"core": "/x"}})", "\"logs.core\" is not a list of paths"},
      {R"({"search_path": "/x", "worker_path": null})", "\"worker_path\" is not a text"},
      {R"({"self_stop_launchctl": ["/bin/launchctl"]})", "\"self_stop_launchctl\" is not a text"},
  };
  for (const auto& [text, reason] : cases) {
    auto load = parse_layout(text);
    // Must stop the test here, because the next line dereferences the error.
    ASSERT_TRUE(load.error) << text;
    EXPECT_NE(load.error->find(reason), std::string::npos) << *load.error;
    // Matters most for the case that gives a good search_path beside a bad worker_path: "/x" must
    // not remain, so a refused text is not applied in part.
    EXPECT_EQ(load.layout.search_path, default_layout().search_path) << text;  // all defaults
  }
}

TEST(Layout, UnknownMembersAndKeysAreNotedAndTheRestIsUsed) {
  auto load = parse_layout(R"({
    "serch_path": "/typo",
    "worker_path": "/w",
    "logs": {"postgress": ["/p"], "core": ["/c"], "llama": ["/l"], "pg": ["/alias"]},
    "tools": {"shot_spliter": ["/s"], "track_keeper": ["/t"]}
  })");
  ASSERT_FALSE(load.error) << *load.error;
  // Service keys are the catalogue's own, not its aliases.
  EXPECT_EQ(load.unknown, (std::vector<std::string>{"logs.pg", "logs.postgress", "serch_path",
                                                    "tools.shot_spliter"}));
  EXPECT_EQ(load.layout.worker_path, "/w");
  EXPECT_EQ(load.layout.search_path, default_layout().search_path);
  EXPECT_EQ(load.layout.log_candidates("llama"), std::vector<std::string>{"/l"});
  EXPECT_EQ(load.layout.tool_candidates("track_keeper"), std::vector<std::string>{"/t"});
  // A text with known members alone leaves the list empty.
  EXPECT_TRUE(parse_layout(R"({"search_path": "/x"})").unknown.empty());
}

TEST(Layout, FileOnDisk) {
  test::TempDir dir;
  // A missing file is not an error, unlike one that is there but cannot be read.
  EXPECT_FALSE(load_layout_file(dir.path() / "missing.json").error);
  test::write_file(dir.path() / "layout.json", R"({"search_path": "/only"})");
  EXPECT_EQ(load_layout_file(dir.path() / "layout.json").layout.search_path, "/only");
  EXPECT_TRUE(load_layout_file(dir.path()).error);  // a directory cannot be read
}

}  // namespace
}  // namespace reelkeep
