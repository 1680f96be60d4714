#include <gtest/gtest.h>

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

}  // namespace
}  // namespace reelkeep::test
