// A counting semaphore for coroutines on any number of loops: waiting holds no thread, waiters
// are served first come first served, and a waiter that is cancelled leaves the queue.
#pragma once

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace reelkeep {

namespace asio = boost::asio;

namespace semaphore_detail {

// False once the loop a waiter belongs to has begun to shut down: a permit is then no longer
// handed to it (its coroutine can never run again).
std::shared_ptr<const std::atomic<bool>> loop_alive_flag(asio::execution_context& context);
// Keeps a waiter of a dead loop for the rest of the process instead of destroying it on a
// thread where its loop's objects are gone.
void bury(std::shared_ptr<void> waiter);

struct Waiter {
  virtual ~Waiter() = default;
  // Hands the outcome to the waiter's loop. Called once, without the semaphore's lock.
  virtual void complete(bool granted) = 0;
  std::list<std::shared_ptr<Waiter>>::iterator position;
  bool queued = false;
};

}  // namespace semaphore_detail

class AsyncSemaphore {
  struct State;

 public:
  // Held while a permit is in use; dropping it gives the permit back.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Permit(Permit&& o) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        reset();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (auto s = std::move(state_)) s->release();
    }
    explicit operator bool() const { return state_ != nullptr; }

   private:
    std::shared_ptr<State> state_;
  };

  explicit AsyncSemaphore(std::size_t limit) : state_(std::make_shared<State>(limit)) {}

  // Waits for a permit. Throws boost::system::system_error (operation_aborted) when cancelled.
  asio::awaitable<Permit> acquire() {
    return asio::async_initiate<const asio::use_awaitable_t<>,
                                void(boost::system::error_code, Permit)>(
        [](auto handler, std::shared_ptr<State> state) { state->wait(std::move(handler), state); },
        asio::use_awaitable, state_);
  }

  // Changes the number of permits; waiters are admitted at once when it grows.
  void set_limit(std::size_t limit) { state_->set_limit(limit); }
  std::size_t in_use() const;
  std::size_t waiting() const;

 private:
  struct State {
    explicit State(std::size_t l) : limit(l) {}

    template <class Handler>
    void wait(Handler handler, const std::shared_ptr<State>& self);
    void release();
    void set_limit(std::size_t l);
    // Pops the waiters that may go now; the caller completes them after unlocking.
    std::vector<std::shared_ptr<semaphore_detail::Waiter>> admit();

    mutable std::mutex mutex;
    std::size_t limit;
    std::size_t in_use = 0;
    std::list<std::shared_ptr<semaphore_detail::Waiter>> queue;
  };

  template <class Handler>
  struct WaiterFor;
  struct CancelWait;

  std::shared_ptr<State> state_;
};

template <class Handler>
struct AsyncSemaphore::WaiterFor final : semaphore_detail::Waiter,
                                         std::enable_shared_from_this<WaiterFor<Handler>> {
  WaiterFor(Handler h, std::shared_ptr<State> s)
      : handler(std::move(h)),
        work(asio::prefer(asio::get_associated_executor(handler),
                          asio::execution::outstanding_work.tracked)),
        alive(semaphore_detail::loop_alive_flag(
            asio::query(asio::get_associated_executor(handler), asio::execution::context))),
        state(std::move(s)) {}

  ~WaiterFor() override {
    // Granted but never delivered (its loop dropped the completion): give the permit back.
    if (granted && !delivered && state) state->release();
  }

  void complete(bool ok) override {
    if (!*alive) {
      // Its loop is gone: the permit goes to the next in line.
      auto s = std::move(state);
      semaphore_detail::bury(this->shared_from_this());
      if (ok && s) s->release();
      return;
    }
    granted = ok;
    asio::post(work, [self = this->shared_from_this()]() mutable {
      self->slot.clear();
      self->delivered = true;
      auto h = std::move(self->handler);
      if (self->granted) {
        std::move(h)(boost::system::error_code{}, Permit(std::move(self->state)));
      } else {
        self->state.reset();
        std::move(h)(asio::error::operation_aborted, Permit());
      }
    });
  }

  Handler handler;
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                        asio::execution::outstanding_work.tracked)) work;
  std::shared_ptr<const std::atomic<bool>> alive;
  std::shared_ptr<State> state;
  asio::cancellation_slot slot;
  bool granted = false;
  bool delivered = false;
};

struct AsyncSemaphore::CancelWait {
  std::weak_ptr<State> state;
  std::weak_ptr<semaphore_detail::Waiter> waiter;
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    auto s = state.lock();
    auto w = waiter.lock();
    if (!s || !w) return;
    {
      std::lock_guard lock(s->mutex);
      if (!w->queued) return;  // already admitted
      s->queue.erase(w->position);
      w->queued = false;
    }
    w->complete(false);
  }
};

template <class Handler>
void AsyncSemaphore::State::wait(Handler handler, const std::shared_ptr<State>& self) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto waiter = std::make_shared<WaiterFor<Handler>>(std::move(handler), self);
  {
    std::lock_guard lock(mutex);
    if (!(queue.empty() && in_use < limit)) {
      if (slot.is_connected()) {
        waiter->slot = slot;
        slot.template emplace<CancelWait>(CancelWait{self, waiter});
      }
      waiter->position = queue.insert(queue.end(), waiter);
      waiter->queued = true;
      return;
    }
    ++in_use;
  }
  waiter->complete(true);
}

// One turn at a time per key: a single-permit semaphore for each key that someone holds or waits
// for, gone with the last of them. For work that later requests for the same thing should wait
// for rather than repeat. Usable from any loop.
class TurnsByKey {
 public:
  // The key's semaphore; keep it while waiting for or holding its permit.
  std::shared_ptr<AsyncSemaphore> turn(const std::string& key) {
    const std::lock_guard lock(state_->mutex);
    auto& slot = state_->turns[key];
    if (auto live = slot.lock()) return live;
    std::shared_ptr<AsyncSemaphore> made(new AsyncSemaphore(1),
                                         [state = state_, key](AsyncSemaphore* done) {
                                           state->forget(key);
                                           delete done;
                                         });
    slot = made;
    return made;
  }
  // How many keys have a semaphore now.
  std::size_t size() const {
    const std::lock_guard lock(state_->mutex);
    return state_->turns.size();
  }

 private:
  struct State {
    // Drops the key's entry unless a newer semaphore took its place.
    void forget(const std::string& key) {
      const std::lock_guard lock(mutex);
      if (auto it = turns.find(key); it != turns.end() && it->second.expired()) turns.erase(it);
    }
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<AsyncSemaphore>> turns;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace reelkeep
