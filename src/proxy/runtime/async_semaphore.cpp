/*
 * Gives freed or added permits to queued waiters: release() and set_limit() change the counts and
 * call admit() under one mutex, then complete the admitted waiters after unlocking. A per-loop
 * service supplies the flag by which a waiter learns that its loop is shutting down. Such a waiter
 * is buried and its permit released again.
 */
#include "proxy/runtime/async_semaphore.hpp"

#include <boost/asio/execution_context.hpp>

namespace reelkeep {

namespace semaphore_detail {

namespace {

// Lives as long as its loop; marks the loop dead as soon as the loop starts shutting down.
class LoopLife final : public asio::execution_context::service {
 public:
  using key_type = LoopLife;
  static inline asio::execution_context::id id;

  explicit LoopLife(asio::execution_context& context)
      : asio::execution_context::service(context),
        alive_(std::make_shared<std::atomic<bool>>(true)) {}
  std::shared_ptr<const std::atomic<bool>> alive() const { return alive_; }

 private:
  void shutdown() override { *alive_ = false; }
  // Shared, so waiters can still read it after the service is destroyed.
  std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace

std::shared_ptr<const std::atomic<bool>> loop_alive_flag(asio::execution_context& context) {
  return asio::use_service<LoopLife>(context).alive();
}

void bury(std::shared_ptr<void> waiter) {
  static std::mutex mutex;
  // Never deleted, so static destruction at exit does not destroy the waiters either.
  static auto* graveyard = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lock(mutex);
  graveyard->push_back(std::move(waiter));
}

}  // namespace semaphore_detail

void AsyncSemaphore::State::release() {
  std::vector<std::shared_ptr<semaphore_detail::Waiter>> go;
  {
    std::lock_guard lock(mutex);
    if (in_use > 0) --in_use;
    go = admit();
  }
  // Needs the mutex free: for a dead loop, complete() calls release() again, which locks it.
  for (auto& w : go) w->complete(true);
}

void AsyncSemaphore::State::set_limit(std::size_t l) {
  std::vector<std::shared_ptr<semaphore_detail::Waiter>> go;
  {
    std::lock_guard lock(mutex);
    // Lowering revokes nothing: with 3 in use and a limit of 1, admission resumes once in_use
    // reaches 0.
    limit = l;
    go = admit();
  }
  for (auto& w : go) w->complete(true);
}

// The caller must hold the mutex.
std::vector<std::shared_ptr<semaphore_detail::Waiter>> AsyncSemaphore::State::admit() {
  std::vector<std::shared_ptr<semaphore_detail::Waiter>> go;
  while (!queue.empty() && in_use < limit) {
    auto w = std::move(queue.front());
    queue.pop_front();
    // Tells a later cancellation that position is no longer valid to erase.
    w->queued = false;
    ++in_use;
    go.push_back(std::move(w));
  }
  return go;
}

std::size_t AsyncSemaphore::in_use() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_use;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace reelkeep
