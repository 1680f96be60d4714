// Turns per service: start and stop requests for one service run one after the other, in
// arrival order, while different services run side by side.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace reelkeep {

namespace asio = boost::asio;

class ServiceQueue {
  struct Waiter;
  struct Line {
    bool busy = false;
    std::deque<std::shared_ptr<Waiter>> waiting;
  };

 public:
  // Held while it lives; the next request in line goes on when it is destroyed.
  class Turn {
   public:
    Turn() = default;
    Turn(ServiceQueue* queue, std::string key) : queue_(queue), key_(std::move(key)) {}
    Turn(Turn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)), key_(other.key_) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        release();
        queue_ = std::exchange(other.queue_, nullptr);
        key_ = std::move(other.key_);
      }
      return *this;
    }
    ~Turn() { release(); }

   private:
    void release() {
      if (queue_) std::exchange(queue_, nullptr)->pass_on(key_);
    }
    ServiceQueue* queue_ = nullptr;
    std::string key_;
  };

  // Waits for the key's turn. A waiter that goes away (cancelled) leaves the line.
  asio::awaitable<Turn> acquire(std::string_view key);
  // Requests waiting for the key (tests).
  std::size_t waiting(std::string_view key);

 private:
  void pass_on(const std::string& key);

  std::mutex mutex_;
  std::map<std::string, Line, std::less<>> lines_;
};

// The queue of the service start and stop endpoints.
extern ServiceQueue SERVICE_QUEUE;

}  // namespace reelkeep
