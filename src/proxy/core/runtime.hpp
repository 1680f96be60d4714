// The event loop's companions: the pool for blocking work and the helper that hops onto it.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace reelkeep {

namespace asio = boost::asio;

// The process-wide pool for blocking calls (SQLite, Argon2, file reads, child processes).
// Sized generously so that a few long tasks never starve the short ones.
asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with
// the result. Exceptions thrown by `fn` are rethrown in the coroutine.
template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [&fn](auto handler) {
          asio::post(blocking_pool(), [fn = std::move(fn), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            try {
              fn();
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, [handler = std::move(handler), error]() mutable { handler(error); });
          });
        },
        asio::use_awaitable);
  } else {
    std::optional<R> out;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [&fn, &out](auto handler) {
          asio::post(blocking_pool(),
                     [fn = std::move(fn), &out, handler = std::move(handler)]() mutable {
                       std::exception_ptr error;
                       try {
                         out.emplace(fn());
                       } catch (...) {
                         error = std::current_exception();
                       }
                       auto ex = asio::get_associated_executor(handler);
                       asio::dispatch(ex, [handler = std::move(handler), error]() mutable {
                         handler(error);
                       });
                     });
        },
        asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace reelkeep
