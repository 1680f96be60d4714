/*
 * Provides the shared blocking pool, a task counter and a bounded wait on it.
 */
#include "proxy/core/runtime.hpp"

#include <algorithm>
#include <thread>

namespace reelkeep {

// Eight threads per core, at least 16: 4 cores give 32. An unknown core count, reported as 0,
// counts as 1.
asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(
      std::max(16u, 8 * std::max(1u, std::thread::hardware_concurrency())));
  return pool;
}

std::atomic<int>& blocking_tasks_in_flight() {
  static std::atomic<int> count{0};
  return count;
}

void wait_for_blocking_tasks(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (blocking_tasks_in_flight().load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace reelkeep
