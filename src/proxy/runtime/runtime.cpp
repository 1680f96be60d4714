/*
 * Function-local statics build each pool on first use, and one shared counter, polled every
 * millisecond, lets a caller wait for posted work with a time limit.
 */
#include "proxy/runtime/runtime.hpp"

#include <algorithm>
#include <thread>

namespace reelkeep {

unsigned blocking_pool_size() {
  // hardware_concurrency may return 0, hence the inner max: 0 or 1 gives 16 threads, 8 gives 64.
  return std::max(16u, 8 * std::max(1u, std::thread::hardware_concurrency()));
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(blocking_pool_size());
  return pool;
}

unsigned hashing_lane_size() {
  return std::max(1u, std::thread::hardware_concurrency());
}

asio::thread_pool& hashing_pool() {
  static asio::thread_pool pool(hashing_lane_size());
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
