// The event loop's companions: the pool for blocking work and the helper that hops onto it.
#pragma once

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace reelkeep {

namespace asio = boost::asio;

// The process-wide pool for blocking calls (SQLite, Argon2, file reads, child processes).
// Sized generously so that a few long tasks never starve the short ones.
asio::thread_pool& blocking_pool();
unsigned blocking_pool_size();

// Tasks handed to the pool and not yet finished, counted so that a loop being torn down can wait
// until no pool thread still holds one of its executors.
std::atomic<int>& blocking_tasks_in_flight();
// Waits until every task handed to the pool has finished (or `timeout` passes).
void wait_for_blocking_tasks(std::chrono::milliseconds timeout);

// The lane of password hashing (Argon2): at most this many hashes run at a time, on threads of
// their own, so that a burst of logins never takes the blocking pool's threads from file reads
// and the store. One thread per core.
asio::thread_pool& hashing_pool();
unsigned hashing_lane_size();

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor with the result.
// Exceptions thrown by `fn` are rethrown in the coroutine; the pool thread keeps no reference to
// them, so the exception object ends on the coroutine's thread, which handled it. The result type
// must be default-constructible. (Deliberately not a coroutine itself: the function object travels
// inside the initiation, never as a coroutine parameter.)
template <class F>
auto run_on(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [&pool](auto handler, F f) {
          ++blocking_tasks_in_flight();
          asio::post(pool, [f = std::move(f), handler = std::move(handler)]() mutable {
            {
              std::exception_ptr error;
              try {
                f();
              } catch (...) {
                error = std::current_exception();
              }
              auto ex = asio::get_associated_executor(handler);
              asio::dispatch(ex, [handler = std::move(handler),
                                  error = std::move(error)]() mutable { handler(error); });
            }
            --blocking_tasks_in_flight();
          });
        },
        asio::use_awaitable, std::move(fn));
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        [&pool](auto handler, F f) {
          ++blocking_tasks_in_flight();
          asio::post(pool, [f = std::move(f), handler = std::move(handler)]() mutable {
            {
              std::exception_ptr error;
              R result{};
              try {
                result = f();
              } catch (...) {
                error = std::current_exception();
              }
              auto ex = asio::get_associated_executor(handler);
              asio::dispatch(ex, [handler = std::move(handler), error = std::move(error),
                                  result = std::move(result)]() mutable {
                handler(error, std::move(result));
              });
            }
            --blocking_tasks_in_flight();
          });
        },
        asio::use_awaitable, std::move(fn));
  }
}

// Runs `fn` on the blocking pool (see run_on).
template <class F>
auto run_blocking(F fn) {
  return run_on(blocking_pool(), std::move(fn));
}

// Runs `fn`, which hashes or verifies a password, in the hashing lane (see run_on). Waiting for
// the lane holds no thread.
template <class F>
auto run_hashing(F fn) {
  return run_on(hashing_pool(), std::move(fn));
}

}  // namespace reelkeep
