#include "proxy/core/runtime.hpp"

#include <algorithm>
#include <thread>

namespace reelkeep {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(16u, 8 * std::max(1u, std::thread::hardware_concurrency())));
  return pool;
}

}  // namespace reelkeep
