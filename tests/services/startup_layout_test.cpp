#include <gtest/gtest.h>

#include "proxy/runtime/config.hpp"
#include "proxy/services/layout.hpp"
#include "service_fixture.hpp"
#include "support/child_process.hpp"

namespace reelkeep::test {
namespace {

using namespace std::chrono_literals;

// A layout file that cannot be used is reported in one line; the gateway still starts, with the
// defaults.
TEST(LayoutFile, MalformedFileIsIgnoredAtStartUp) {
  TempDir dir;
  write_file(dir.path() / "layout.json", R"({"search_path": ["not", "a", "text"]})");
  ChildProcess gateway(REELKEEP_PROXY_BINARY, {},
                       {{"PROXY_BIND_ADDR", "127.0.0.1:0"},
                        {"HOME", dir.str()},
                        {"PATH", "/usr/bin:/bin"},
                        {"REELKEEP_DATA_DIR", dir.str()},
                        {"REELKEEP_API_KEY", "k"},
                        {"REELKEEP_LAYOUT_FILE", (dir.path() / "layout.json").string()}});
  std::string all;
  bool listening = false;
  while (auto line = gateway.stderr_line(10s)) {
    all += *line + "\n";
    if (line->find("server listening on") != std::string::npos) {
      listening = true;
      break;
    }
  }
  EXPECT_TRUE(listening) << all;
  EXPECT_NE(all.find(fmt::format("[proxy] Layout file {}/layout.json ignored: \"search_path\" is "
                                 "not a text\n",
                                 dir.str())),
            std::string::npos)
      << all;
}

// A file the variable names but that is missing, and each unknown member, get one line; the
// optional file beside the executable says nothing when it is missing.
TEST(LayoutFile, MissingNamedFileAndUnknownMembersAreReported) {
  TempDir dir;
  auto lines_of = [](std::map<std::string, std::string> env) {
    ScopedEnv scoped(std::move(env));
    ::testing::internal::CaptureStderr();
    load_startup_layout();
    return ::testing::internal::GetCapturedStderr();
  };
  const auto missing = (dir.path() / "nope.json").string();
  EXPECT_EQ(lines_of({{"REELKEEP_LAYOUT_FILE", missing}}),
            fmt::format("[proxy] Layout file {} (REELKEEP_LAYOUT_FILE) does not exist: the "
                        "default installation layout applies\n",
                        missing));
  EXPECT_EQ(lines_of({}), "");

  const auto file = (dir.path() / "layout.json").string();
  write_file(file, R"({"serch_path": "/x", "logs": {"postgress": []}})");
  EXPECT_EQ(lines_of({{"REELKEEP_LAYOUT_FILE", file}}),
            fmt::format("[proxy] Layout file {0}: unknown member \"logs.postgress\" ignored "
                        "(README.md lists the members and keys)\n"
                        "[proxy] Layout file {0}: unknown member \"serch_path\" ignored "
                        "(README.md lists the members and keys)\n",
                        file));
}

}  // namespace
}  // namespace reelkeep::test
