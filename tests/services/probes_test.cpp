/*
 * Calls the probes directly, without a gateway, and runs each coroutine to its end with
 * run_coro(). Most take a layout, whose search path decides which programs their shell can find.
 * Scripts can be added after the layout is taken, since it holds directory names and the programs
 * are looked up at each call.
 */
#include "proxy/services/probes.hpp"

#include <gtest/gtest.h>

#include "proxy/runtime/config.hpp"
#include "service_fixture.hpp"
#include "support/run_coro.hpp"

namespace reelkeep::test {
namespace {

// A failing command still yields what it printed: neither the exit status nor standard error
// reaches the caller.
TEST(Probes, ShellOutputIsTrimmedAndNeverFails) {
  ServiceFixture fx;
  const auto layout = fx.service_layout();
  auto sh = [&](std::string command) { return run_coro(px_sh(layout, std::move(command))); };
  EXPECT_EQ(sh("printf '  1234\\n\\n'"), "1234");
  EXPECT_EQ(sh("echo only-errors >&2"), "");
  EXPECT_EQ(sh("echo x; exit 1"), "x");
  // The octal 377 is byte 0xFF, which cannot occur in UTF-8, so it becomes the replacement
  // character and the text stays fit for JSON.
  EXPECT_EQ(sh("printf 'a\\377b'"), "a\uFFFDb");
  // The layout's search path is the shell's PATH: the real tools are there, others are not.
  EXPECT_EQ(sh("which lsof >/dev/null && echo found"), "found");
  // Holds even where ffmpeg is installed, because the search path has just the fixture's two
  // directories.
  EXPECT_EQ(sh("ffmpeg -version >/dev/null 2>&1 || echo missing"), "missing");

  write_script(fx.path("fakebin/twolines"), "echo first >&2\necho second\n");
  write_script(fx.path("fakebin/silent"), "exit 0\n");
  EXPECT_EQ(run_coro(px_which(layout, "twolines")), fx.path("fakebin/twolines").string());
  EXPECT_EQ(run_coro(px_which(layout, "no-such-tool")), "");
  // "first" went to standard error, so px_ver reads both streams and keeps one line.
  EXPECT_EQ(run_coro(px_ver(layout, fx.path("fakebin/twolines").string(), "--version")), "first");
  // No output at all gives "unknown", even though the program ran and succeeded.
  EXPECT_EQ(run_coro(px_ver(layout, fx.path("fakebin/silent").string(), "-version")), "unknown");
  // A missing program: the shell's complaint is its first line.
  EXPECT_NE(run_coro(px_ver(layout, "/no/such/tool", "-version")).find("not found"),
            std::string::npos);
}

TEST(Probes, PortOwnerListenerAndReadiness) {
  ServiceFixture fx;
  const auto layout = fx.service_layout();
  // The socket is already listening when the constructor returns, so the probes need no wait.
  ListenerProcess first(6379);
  EXPECT_EQ(run_coro(px_port_owner(layout, 6379)), first.pid());
  EXPECT_TRUE(run_coro(px_listen(layout, 6379)));
  // Takes no layout, so unlike the two probes above it does not depend on the search path.
  EXPECT_TRUE(run_coro(px_port_ready(6379)));

  EXPECT_EQ(run_coro(px_port_owner(layout, 6380)), std::nullopt);
  EXPECT_FALSE(run_coro(px_listen(layout, 6380)));
  EXPECT_FALSE(run_coro(px_port_ready(6380)));
  EXPECT_TRUE(run_coro(px_port_ready(0)));  // no port: ready without a connection

  // Without lsof on the search path nothing is found.
  auto bare = layout;
  bare.search_path = fx.path("fakebin").string();
  EXPECT_EQ(run_coro(px_port_owner(bare, 6379)), std::nullopt);
  EXPECT_FALSE(run_coro(px_listen(bare, 6379)));
}

TEST(Probes, LaunchdListing) {
  ServiceFixture fx;
  const auto layout = fx.service_layout();
  // The same label stands twice, first with "-" for no process and then with 77. The lookup stops
  // at the first row, so it must report no PID rather than 77.
  fx.launchctl("list",
               "PID\tStatus\tLabel\n-\t0\tcom.reelkeep.redis\n77\t0\tcom.reelkeep.redis\n"
               "88\t0\tcom.reelkeep.server\n");
  EXPECT_EQ(run_coro(px_launchd_pid_of(layout, "com.reelkeep.server")), 88);
  EXPECT_EQ(run_coro(px_launchd_pid_of(layout, "com.reelkeep.redis")), std::nullopt);
  EXPECT_EQ(run_coro(px_launchd_label_of(layout, 88)), "com.reelkeep.server");
  EXPECT_EQ(run_coro(px_launchd_label_of(layout, 99)), std::nullopt);
  // Shows that the answers came from the fixture's launchctl.
  EXPECT_NE(fx.launchctl_calls().find("list"), std::string::npos);

  // A launchctl that cannot be run reads as nothing found, not as a failure.
  fx.remove_launchctl();
  EXPECT_EQ(run_coro(px_launchd_pid_of(layout, "com.reelkeep.server")), std::nullopt);
  EXPECT_EQ(run_coro(px_launchd_label_of(layout, 88)), std::nullopt);
}

TEST(Probes, FirstExistingCandidateWithHome) {
  ServiceFixture fx;
  // first_existing() has no home parameter and fills in {home} from the environment, so HOME must
  // be set before the calls.
  ScopedEnv env({{"HOME", fx.home().string()}});
  write_file(fx.home() / "b.log", "x");
  // The link itself exists but its target does not; it must be passed over in favour of b.log.
  std::filesystem::create_symlink(fx.home() / "missing", fx.home() / "dangling");
  EXPECT_EQ(run_coro(first_existing({"{home}/a.log", "{home}/dangling", "{home}/b.log"})),
            (fx.home() / "b.log").string());
  EXPECT_EQ(run_coro(first_existing({"{home}/a.log"})), std::nullopt);
  EXPECT_EQ(run_coro(first_existing({})), std::nullopt);
}

}  // namespace
}  // namespace reelkeep::test
