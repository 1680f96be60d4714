// Runs a coroutine to completion on a private io_context (or a given one) and returns its
// result; an exception thrown inside is rethrown to the caller. The loop is kept alive while the
// coroutine waits elsewhere (the blocking pool, another thread), and stops as soon as it is done,
// even when other work (an upstream client's timers) is still queued.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "proxy/runtime/runtime.hpp"

namespace reelkeep::test {

template <class T>
T run_coro(boost::asio::io_context& ioc, boost::asio::awaitable<T> coro) {
  std::exception_ptr error;
  bool done = false;
  auto guard = boost::asio::make_work_guard(ioc);
  ioc.restart();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ioc, std::move(coro), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    while (!done) ioc.run_one();  // NOLINT(bugprone-infinite-loop): the handler sets done
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(ioc, std::move(coro), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) out.emplace(std::move(value));
      done = true;
    });
    while (!done) ioc.run_one();  // NOLINT(bugprone-infinite-loop): the handler sets done
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

template <class T>
T run_coro(boost::asio::awaitable<T> coro) {
  boost::asio::io_context ioc;
  // The pool thread that resumed the coroutine may still be inside its wake-up call on this
  // io_context when the coroutine is already done; the io_context must outlive that call.
  struct Settle {
    ~Settle() { wait_for_blocking_tasks(std::chrono::seconds(10)); }
  } settle;
  return run_coro(ioc, std::move(coro));
}

}  // namespace reelkeep::test
