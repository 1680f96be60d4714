/*
 * Grants turns per key, counting the holders in `active` and parking everyone else as a waiter
 * with its own channel. `acquire` takes a free turn at once or suspends; the end of a Turn runs
 * `pass_on`, which serves the oldest waiter or lowers the count. One mutex covers all keys and is
 * not held across a suspension.
 */
#include "proxy/services/service_queue.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace reelkeep {

ServiceQueue SERVICE_QUEUE;
ServiceQueue PROBE_CHILDREN(8);

struct ServiceQueue::Waiter {
  // The one buffered slot lets `pass_on` signal before the waiter has begun to receive, without
  // losing the wake-up.
  explicit Waiter(asio::any_io_executor ex) : signal(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
};

asio::awaitable<ServiceQueue::Turn> ServiceQueue::acquire(std::string_view key) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    auto& line = lines_[std::string(key)];
    if (line.active < capacity_) {
      ++line.active;
      co_return Turn(this, std::string(key));
    }
    waiter = std::make_shared<Waiter>(executor);
    line.waiting.push_back(waiter);
  }
  // Whatever ends the wait, the turn is either taken or passed on: a waiter that was handed the
  // turn just as it was cancelled hands it to the next one.
  struct Leave {
    ServiceQueue* queue;
    std::string key;
    std::shared_ptr<Waiter> waiter;
    bool granted = false;
    ~Leave() {
      if (granted) return;
      // A waiter still in line was given nothing; one already removed holds a turn that would be
      // lost if it were not passed on.
      bool handed = true;
      {
        std::lock_guard lock(queue->mutex_);
        auto& line = queue->lines_[key];
        for (auto it = line.waiting.begin(); it != line.waiting.end(); ++it) {
          if (*it == waiter) {
            line.waiting.erase(it);
            handed = false;
            break;
          }
        }
      }
      // `pass_on` locks the same non-recursive mutex, so it must run after the block above has
      // released it.
      if (handed) queue->pass_on(key);
    }
  } leave{this, std::string(key), waiter};
  co_await waiter->signal.async_receive(asio::use_awaitable);
  leave.granted = true;
  co_return Turn(this, std::string(key));
}

void ServiceQueue::pass_on(const std::string& key) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    auto& line = lines_[key];
    // A turn that is handed over leaves `active` unchanged: with a capacity of 1 it stays 1, so a
    // newcomer cannot slip in ahead of the waiter.
    if (line.waiting.empty()) {
      --line.active;
      return;
    }
    next = line.waiting.front();
    line.waiting.pop_front();
  }
  next->signal.try_send(boost::system::error_code{});
}

std::size_t ServiceQueue::waiting(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = lines_.find(key);
  return it == lines_.end() ? 0 : it->second.waiting.size();
}

}  // namespace reelkeep
