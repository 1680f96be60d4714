/*
 * Tests a semaphore that coroutines wait on, and a map that hands out one such semaphore per key.
 * A permit is an object, and giving it up, by scope or by reset(), lets the next waiter in. The
 * tests step their loops by hand with poll(), so a coroutine is known to be queued before the next
 * one starts. They cover arrival order, waiters that give up, several loops sharing one limit, and
 * waiters whose loop is destroyed.
 */
#include "proxy/runtime/async_semaphore.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <thread>

#include "support/run_coro.hpp"

namespace reelkeep {
namespace {

using namespace std::chrono_literals;
using test::run_coro;

// Suspends only the calling coroutine; the loop's thread stays free for the others.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncSemaphore, ServesWaitersInArrivalOrderAndSkipsCancelledOnes) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ioc;
  AsyncSemaphore sem(1);
  std::vector<int> order;
  auto holder = [&]() -> asio::awaitable<void> {
    auto permit = co_await sem.acquire();
    co_await sleep_for(100ms);
  };
  auto waiter = [&](int id) -> asio::awaitable<void> {
    auto permit = co_await sem.acquire();
    order.push_back(id);
    co_await sleep_for(5ms);
  };
  // Gives up after 30 ms, long before the permit comes free.
  auto quitter = [&]() -> asio::awaitable<void> { co_await (sem.acquire() || sleep_for(30ms)); };
  asio::co_spawn(ioc, holder(), asio::detached);
  // Runs the new coroutine up to its first wait. Polling after each spawn fixes the arrival order:
  // holder, 1, quitter, 2, 3, 4.
  ioc.poll();
  asio::co_spawn(ioc, waiter(1), asio::detached);
  ioc.poll();
  asio::co_spawn(ioc, quitter(), asio::detached);
  ioc.poll();
  for (int id = 2; id <= 4; ++id) {
    asio::co_spawn(ioc, waiter(id), asio::detached);
    ioc.poll();
  }
  EXPECT_EQ(sem.waiting(), 5u);
  // Lies between the quitter's 30 ms and the holder's 100 ms, so the quitter is gone while the
  // permit is still taken.
  ioc.run_for(60ms);
  EXPECT_EQ(sem.waiting(), 4u);  // the quitter has left the queue
  ioc.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(sem.in_use(), 0u);
}

TEST(AsyncSemaphore, LimitsHoldersAcrossLoopsAndGrowsOnDemand) {
  AsyncSemaphore sem(2);
  std::atomic<int> now{0}, peak{0};
  auto work = [&]() -> asio::awaitable<void> {
    auto permit = co_await sem.acquire();
    const int n = ++now;
    int p = peak;
    // Raises the peak to n unless another thread has stored a higher one. A failed exchange loads
    // the current peak into p, and the loop compares again.
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
    co_await sleep_for(10ms);
    // Counted down while the permit is still held, as it is released only when the coroutine ends.
    // The count can therefore not exceed the real number of holders.
    --now;
  };
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  // Ten coroutines for each of the three loops, all sharing the same two permits.
  for (int i = 0; i < 30; ++i) asio::co_spawn(*loops[i % 3], work(), asio::detached);
  for (auto& l : loops) threads.emplace_back([&l] { l->run(); });
  for (auto& t : threads) t.join();
  // Exactly 2: a higher peak would break the limit, and 1 would mean that the second permit was
  // never used alongside the first.
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(sem.in_use(), 0u);

  // Raising the limit admits waiters at once.
  asio::io_context ioc;
  AsyncSemaphore one(1);
  // Keeps the only permit to the end of the test, so the waiter below can get in only through the
  // higher limit.
  auto first = run_coro(ioc, one.acquire());
  ioc.restart();  // run_coro leaves the loop stopped
  int admitted = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto p = co_await one.acquire();
        ++admitted;
      },
      asio::detached);
  ioc.poll();
  EXPECT_EQ(admitted, 0);
  one.set_limit(2);
  ioc.poll();
  EXPECT_EQ(admitted, 1);
}

TEST(AsyncSemaphore, AWaiterOfADroppedLoopPassesItsTurnOn) {
  AsyncSemaphore sem(1);
  asio::io_context keeper;
  auto held = run_coro(keeper, sem.acquire());
  keeper.restart();
  {
    asio::io_context doomed;
    asio::co_spawn(
        doomed, [&]() -> asio::awaitable<void> { auto p = co_await sem.acquire(); },
        asio::detached);
    doomed.poll();
    EXPECT_EQ(sem.waiting(), 1u);
  }
  bool next = false;
  asio::co_spawn(
      keeper,
      [&]() -> asio::awaitable<void> {
        auto p = co_await sem.acquire();
        next = true;
      },
      asio::detached);
  // Queues this waiter behind the one whose loop is gone, while the permit is still held.
  keeper.poll();
  held.reset();  // the dead loop's waiter is skipped
  keeper.run_for(50ms);
  EXPECT_TRUE(next);
  EXPECT_EQ(sem.in_use(), 0u);
}

// A key's turn is shared while anyone holds or waits for it, and forgotten with the last of them.
TEST(TurnsByKey, OneSemaphoreAKeyWhileItIsInUse) {
  TurnsByKey turns;
  auto a = turns.turn("a");
  auto again = turns.turn("a");
  auto b = turns.turn("b");
  EXPECT_EQ(a, again);
  EXPECT_NE(a, b);
  EXPECT_EQ(turns.size(), 2u);
  a.reset();
  EXPECT_EQ(turns.size(), 2u);  // `again` still has it
  again.reset();
  b.reset();
  EXPECT_EQ(turns.size(), 0u);
  EXPECT_NE(turns.turn("a"), nullptr);
}

}  // namespace
}  // namespace reelkeep
