#include "proxy/runtime/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace reelkeep::test {
namespace {

// Lines reach standard error whole and in order. A flush writes what is queued at once instead
// of letting more lines gather first.
TEST(Log, AFlushWritesTheQueuedLinesAtOnce) {
  flush_log();
  testing::internal::CaptureStderr();
  constexpr int ROUNDS = 10;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < ROUNDS; ++i) {
    log_pieces({"line ", static_cast<long long>(i)});
    flush_log();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string out = testing::internal::GetCapturedStderr();
  std::string expected;
  for (int i = 0; i < ROUNDS; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(out, expected);
  // A flush that waited out the gathering delay (20 ms) would make these 200 ms at least.
  EXPECT_LT(took, std::chrono::milliseconds(150));
}

// Standard error that takes nothing (a paused pager, a reader that stopped): what waits for it is
// bounded, the lines beyond that are dropped and counted, and once it drains one line says how
// many are missing, where they are missing. Logging goes on as before.
TEST(Log, WhileStandardErrorIsBlockedTheQueueIsBoundedAndTheLossIsCounted) {
  flush_log();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  ::close(pipe_fds[1]);

  // 20 MB of numbered lines, of which a pipe nobody reads takes 64 KiB at most.
  constexpr int LINES = 20'000;
  const std::string filler(990, 'x');
  for (int i = 0; i < LINES; ++i) log_line("line {:06} {}", i, filler);

  // The reader comes back.
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  });
  flush_log();
  log_text("after");
  flush_log();
  ::dup2(saved, STDERR_FILENO);  // the pipe's last writer goes: the reader sees its end
  ::close(saved);
  reader.join();
  ::close(pipe_fds[0]);

  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u) << out.substr(0, 200);
  // Whole lines from the first on, without a gap, then the note, then what came after.
  const std::size_t kept = lines.size() - 2;
  for (std::size_t i = 0; i < kept; ++i) {
    ASSERT_EQ(lines[i], fmt::format("line {:06} {}", i, filler)) << "line " << i;
  }
  EXPECT_EQ(lines[kept], fmt::format("[proxy] Log: {} lines dropped while standard error was "
                                     "blocked",
                                     LINES - static_cast<int>(kept)));
  EXPECT_EQ(lines.back(), "after");
  // What waited for standard error stayed within 2 MiB (the queue and the batch being written),
  // besides what the pipe took.
  EXPECT_LE(kept * 1001, (2u * 1024 + 64) * 1024);
}

}  // namespace
}  // namespace reelkeep::test
