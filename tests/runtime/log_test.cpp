#include "proxy/runtime/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

}  // namespace
}  // namespace reelkeep::test
