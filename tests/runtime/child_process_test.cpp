/*
 * Runs real child processes through run_child and run_shell and checks the ChildResult they
 * return: output, exit code, and whether the child started or timed out. Where a child has to die,
 * its shell first writes its pid to a file, and the test then waits for that pid to vanish. Such
 * children sleep for 30 seconds, so the limits of five seconds tell a kill from a natural end.
 */
#include "proxy/runtime/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "proxy/runtime/runtime.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

namespace reelkeep {
namespace {

using namespace std::chrono_literals;
using test::run_coro;
using test::TempDir;
using Clock = std::chrono::steady_clock;

ChildResult shell(std::string command, ChildOptions options = {}) {
  return run_coro(run_shell(std::move(command), std::move(options)));
}

// True once `pid` no longer exists at all (killed and reaped), polling for up to five seconds.
bool gone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid exists. It still succeeds for a
  // zombie, so ESRCH means the child has been reaped as well as killed.
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The shell creates the file before echo writes to it, so an empty file counts as not ready and is
// read again. Gives -1 when no pid shows up within five seconds.
pid_t read_pid(const std::filesystem::path& file) {
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST(ChildProcess, CapturesOutputExitCodeAndEmptyInput) {
  // The cat returns only when its input ends. Without an empty input the shell would never get to
  // exit 3.
  auto r = shell("printf out; printf err >&2; cat; exit 3");
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_FALSE(r.timed_out);

  // The shell kills itself. A death by signal has no exit code and is reported as -1, and
  // timed_out tells it apart from a timeout.
  r = shell("kill -9 $$");
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_FALSE(r.timed_out);
}

TEST(ChildProcess, KeepsOnlyTheCapAndStillDrainsTheRest) {
  ChildOptions options;
  // Applies to each stream by itself: 1000 bytes of output and 1000 of errors are kept out of
  // 3000000 each.
  options.output_cap = 1000;
  // Far more than a pipe holds: the child only exits if everything is read.
  auto r = shell("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2", options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(1000, '\0'));
  EXPECT_EQ(r.err.size(), 1000u);
}

TEST(ChildProcess, ArgumentsStaySeparateAndSearchPathAndEnvironmentApply) {
  TempDir dir;
  const auto tool = dir.path() / "echo-args";
  test::write_file(tool,
                   "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\necho \"$GREETING\"\n");
  ::chmod(tool.c_str(), 0755);

  ChildOptions options;
  // The tool lies in the temporary directory and is called by its bare name, so it is found only
  // if this path is searched.
  options.search_path = dir.str() + ":/usr/bin:/bin";
  options.env = {{"GREETING", "hello there"}};
  // No shell parses these arguments, so the dollar sign, the semicolon and the spaces arrive
  // untouched, and the empty one still counts as an argument, printed as [].
  auto r = run_coro(run_child("echo-args", {"a b", "$HOME", "; rm -rf x", ""}, options));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "[a b]\n[$HOME]\n[; rm -rf x]\n[]\nhello there\n");

  // The search path is also the child's PATH.
  r = run_coro(run_shell("echo \"$PATH\"", options));
  EXPECT_EQ(r.out, *options.search_path + "\n");
}

TEST(ChildProcess, NicenessIsAddedToTheChilds) {
  // Run without arguments, nice prints its own niceness. The base comes from a child too, so the
  // two numbers differ only by the option. Linux stops at 19: a base of 0 gives 5, a base of 17
  // gives 19.
  const int base = std::stoi(run_coro(run_child("nice", {})).out);
  ChildOptions options;
  options.niceness = 5;
  EXPECT_EQ(std::stoi(run_coro(run_child("nice", {}, options)).out), std::min(base + 5, 19));
}

TEST(ChildProcess, MissingProgramIsNotStarted) {
  auto r = run_coro(run_child("reelkeep-no-such-program", {}));
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.error.find("reelkeep-no-such-program"), std::string::npos);
  EXPECT_EQ(r.exit_code, -1);

  TempDir dir;
  // A path with a slash is not searched for, so this is a second way to fail: the file itself is
  // absent.
  r = run_coro(run_child((dir.path() / "missing").string(), {}));
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.error.empty());

  ChildOptions nowhere;
  nowhere.search_path = dir.str();  // holds no "sh"
  r = run_coro(run_child("sh", {"-c", "true"}, nowhere));
  EXPECT_FALSE(r.started);
}

TEST(ChildProcess, TimeoutKillsTheWholeGroupAndKeepsEarlierOutput) {
  TempDir dir;
  ChildOptions options;
  options.timeout = 300ms;
  const auto start = Clock::now();
  // A pipeline: the shell and both sides must go, or the pipe never closes.
  auto r = shell("echo early; echo $$ > " + dir.str() + "/pid; sleep 30 | sleep 30", options);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "early\n");
  EXPECT_TRUE(gone(read_pid(dir.path() / "pid")));

  // The same options with a quick child: having a timeout set does not mark the result.
  r = shell("exit 0", options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(ChildProcess, CancellingTheCallerKillsAndReapsTheChild) {
  using namespace boost::asio::experimental::awaitable_operators;
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  // Races the child against a timer. The || operator cancels the loser, and index 1 means the
  // timer won. Because of exec, sleep takes over the shell's pid, so the pid in the file is that
  // of the process that must die.
  auto race = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    auto winner = co_await (run_shell("echo $$ > " + pid_file.string() + "; exec sleep 30") ||
                            timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  };
  const auto start = Clock::now();
  EXPECT_TRUE(run_coro(race()));
  EXPECT_LT(Clock::now() - start, 5s);
  const pid_t pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone(pid));  // neither running nor a zombie
}

TEST(ChildProcess, DroppingTheLoopKillsTheChild) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  {
    asio::io_context ioc;
    // Nothing cancels this coroutine or waits for it. Destroying the loop at the end of the block
    // destroys the suspended coroutine, and that has to take the child down.
    asio::co_spawn(ioc, run_shell("echo $$ > " + pid_file.string() + "; exec sleep 30"),
                   asio::detached);
    const auto deadline = Clock::now() + 5s;
    while (!std::filesystem::exists(pid_file) && Clock::now() < deadline) ioc.run_for(10ms);
    // As the gateway does before its loops go: the pool's start of the child may not have
    // reported back yet, and it reports to this loop.
    wait_for_blocking_tasks(5s);
  }
  const pid_t pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone(pid));
}

TEST(ChildProcess, ExitedChildWhoseBackgroundJobHoldsThePipeStillReturns) {
  const auto start = Clock::now();
  // The background sleep inherits the output pipe and keeps it open for two seconds. Returning
  // within 1500 ms shows that the result follows the child's exit and does not wait for the pipe
  // to close.
  auto r = shell("echo done; sleep 2 &");
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "done\n");
}

#if defined(__linux__)
TEST(ChildProcess, GatewayDescriptorsDoNotReachTheChild) {
  // Opened without O_CLOEXEC, so an ordinary exec would pass it on to the child.
  const int fd = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  // Numbers 0 to 2 are the standard streams, which the child has anyway; a lower number would
  // prove nothing.
  ASSERT_GE(fd, 3);
  auto r = shell("test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked || echo clean");
  ::close(fd);
  EXPECT_EQ(r.out, "clean\n");
}
#endif

TEST(ChildProcess, ManyAtOnceOnAMultiThreadedLoop) {
  asio::io_context ioc;
  // Keeps run() from returning on the three threads before any child has been spawned.
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ioc.run(); });
  std::vector<std::future<ChildResult>> results;
  for (int i = 0; i < 12; ++i) {
    // A future lets the test's own thread wait for the result from outside the loop.
    results.push_back(asio::co_spawn(
        ioc, run_shell("echo " + std::to_string(i) + "; echo e" + std::to_string(i) + " >&2"),
        asio::use_future));
  }
  for (int i = 0; i < 12; ++i) {
    // Each child prints its own number on both streams, so output that ended up with the wrong
    // child would show here.
    auto r = results[i].get();
    EXPECT_EQ(r.out, std::to_string(i) + "\n");
    EXPECT_EQ(r.err, "e" + std::to_string(i) + "\n");
  }
  // Without the guard the threads leave run() once the remaining work is done, and can be joined.
  guard.reset();
  for (auto& t : threads) t.join();
  // The io_context outlives the pool threads' last wake-up calls on it.
  wait_for_blocking_tasks(std::chrono::seconds(10));
}

}  // namespace
}  // namespace reelkeep
