// Turns per key, taken in arrival order: with a capacity of one, start and stop requests for one
// service run one after the other while different services run side by side; with a larger
// capacity, at most that many holders of one key run at once.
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
    std::size_t active = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;
  };

 public:
  explicit ServiceQueue(std::size_t capacity = 1) : capacity_(capacity) {}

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

  const std::size_t capacity_;
  std::mutex mutex_;
  std::map<std::string, Line, std::less<>> lines_;
};

// The queue of the service start and stop endpoints.
extern ServiceQueue SERVICE_QUEUE;
// Child processes of service control running at once (one key): a burst of status requests
// does not flood the machine with probes.
extern ServiceQueue PROBE_CHILDREN;

}  // namespace reelkeep
